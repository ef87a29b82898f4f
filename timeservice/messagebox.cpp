#include "timeservice/messagebox.h"

std::string ErrorBoxText(const std::string& message) {
  // Compared as unsigned bytes, so a message ending in a multi-byte UTF-8
  // character gets its full stop as well.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.')) {
    return message + ".";
  }
  return message;
}
