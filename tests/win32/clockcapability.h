// Whether this Wine process could set the host's clock, read from Linux's
// /proc through Wine's Z: drive: CAP_SYS_TIME held now, or still in the
// bounding set where no_new_privs does not stop a privileged program from
// granting it. The tests that reach SetLocalTime run inside
// tests/osclock/without-clock-capability and refuse to run where it held.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

inline bool HoldsClockCapability() {
  constexpr int CapSysTime = 25;
  std::ifstream status("Z:\\proc\\self\\status");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(status, line)) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) fields[line.substr(0, colon)] = line.substr(colon + 1);
  }
  const auto has = [&](const char* name) {
    const auto at = fields.find(name);
    return at == fields.end() || ((std::stoull(at->second, nullptr, 16) >> CapSysTime) & 1u) != 0;
  };
  const bool noNewPrivileges = fields.count("NoNewPrivs") && std::stoi(fields["NoNewPrivs"]) == 1;
  return has("CapEff") || has("CapPrm") || (has("CapBnd") && !noNewPrivileges);
}
