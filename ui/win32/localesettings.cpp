/*
 * Reads the user's default locale, with the user's overrides, through GetLocaleInfoEx and gathers
 * the answers into a LocaleAnswers, which SettingsFromLocale turns into the program's date-time
 * settings. Every text item goes through Answer, so a missing or empty item becomes nullopt rather
 * than an empty string. A flag compares the item's text with the value that means true, and a list
 * of names succeeds only when all its names do. The language, the calendar type and the ANSI code
 * page are reduced to three yes/no facts.
 */
#include "ui/win32/localesettings.h"

#include <windows.h>

#include "ui/win32/widetext.h"

namespace {

// The locale's answer for one item; nullopt when it has none or it is empty.
std::optional<std::string> Answer(LCTYPE type) {
  // An item longer than 255 characters makes the call fail and return 0, which reads as nullopt
  // below.
  wchar_t buffer[256];
  const int length = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, type, buffer, 256);
  if (length <= 1) return std::nullopt;  // the length counts the terminating zero
  return Utf8FromWide(std::wstring(buffer, static_cast<size_t>(length - 1)));
}

// A "0"/"1" answer.
std::optional<bool> Flag(LCTYPE type, const char* trueValue) {
  // A missing item stays nullopt instead of false, so the caller can tell an unknown answer from a
  // negative one.
  const auto text = Answer(type);
  if (!text) return std::nullopt;
  return *text == trueValue;
}

// One missing name makes the whole list nullopt, so a partial list never reaches the settings.
template <size_t N>
std::optional<std::array<std::string, N>> Names(const LCTYPE (&types)[N]) {
  std::array<std::string, N> names;
  for (size_t i = 0; i < N; ++i) {
    auto name = Answer(types[i]);
    if (!name) return std::nullopt;
    names[i] = *name;
  }
  return names;
}

// Windows numbers the days from Monday; ours start at Sunday.
constexpr LCTYPE ShortDayNames[7] = {LOCALE_SABBREVDAYNAME7, LOCALE_SABBREVDAYNAME1, LOCALE_SABBREVDAYNAME2,
                                     LOCALE_SABBREVDAYNAME3, LOCALE_SABBREVDAYNAME4, LOCALE_SABBREVDAYNAME5,
                                     LOCALE_SABBREVDAYNAME6};
constexpr LCTYPE LongDayNames[7] = {LOCALE_SDAYNAME7, LOCALE_SDAYNAME1, LOCALE_SDAYNAME2, LOCALE_SDAYNAME3,
                                    LOCALE_SDAYNAME4, LOCALE_SDAYNAME5, LOCALE_SDAYNAME6};
constexpr LCTYPE ShortMonthNames[12] = {
    LOCALE_SABBREVMONTHNAME1, LOCALE_SABBREVMONTHNAME2,  LOCALE_SABBREVMONTHNAME3,  LOCALE_SABBREVMONTHNAME4,
    LOCALE_SABBREVMONTHNAME5, LOCALE_SABBREVMONTHNAME6,  LOCALE_SABBREVMONTHNAME7,  LOCALE_SABBREVMONTHNAME8,
    LOCALE_SABBREVMONTHNAME9, LOCALE_SABBREVMONTHNAME10, LOCALE_SABBREVMONTHNAME11, LOCALE_SABBREVMONTHNAME12};
constexpr LCTYPE LongMonthNames[12] = {LOCALE_SMONTHNAME1, LOCALE_SMONTHNAME2,  LOCALE_SMONTHNAME3,
                                       LOCALE_SMONTHNAME4, LOCALE_SMONTHNAME5,  LOCALE_SMONTHNAME6,
                                       LOCALE_SMONTHNAME7, LOCALE_SMONTHNAME8,  LOCALE_SMONTHNAME9,
                                       LOCALE_SMONTHNAME10, LOCALE_SMONTHNAME11, LOCALE_SMONTHNAME12};

// The answer is hexadecimal text: "0411" parses as 0x0411, whose primary language 0x11 is
// LANG_JAPANESE, while "0409" gives 0x09 and so false.
bool ChineseJapaneseOrKorean() {
  const auto language = Answer(LOCALE_ILANGUAGE);  // the LANGID in hexadecimal
  if (!language) return false;
  const auto id = static_cast<LANGID>(std::stoul(*language, nullptr, 16));
  const auto primary = PRIMARYLANGID(id);
  return primary == LANG_CHINESE || primary == LANG_JAPANESE || primary == LANG_KOREAN;
}

// True when the ANSI code page has characters of up to two bytes; a failing GetCPInfo gives false.
bool DoubleByteCodePage() {
  CPINFO info{};
  return ::GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 2;
}

// The calendar type is decimal text; atoi gives 0 for text that is no number, which matches none
// of the three.
bool EraCalendar() {
  const auto calendar = Answer(LOCALE_ICALENDARTYPE);
  if (!calendar) return false;
  const int type = std::atoi(calendar->c_str());
  return type == CAL_JAPAN || type == CAL_TAIWAN || type == CAL_KOREA;
}

}  // namespace

LocaleAnswers ReadLocaleAnswers() {
  LocaleAnswers a;
  a.dateSeparator = Answer(LOCALE_SDATE);
  a.shortDateFormat = Answer(LOCALE_SSHORTDATE);
  a.timeSeparator = Answer(LOCALE_STIME);
  a.decimalSeparator = Answer(LOCALE_SDECIMAL);
  a.amWord = Answer(LOCALE_S1159);
  a.pmWord = Answer(LOCALE_S2359);
  a.longDateFormat = Answer(LOCALE_SLONGDATE);
  // Each flag holds whether the item equals the given text, so ITIME "0" gives twelveHour true and
  // "1" gives false.
  a.twelveHour = Flag(LOCALE_ITIME, "0");  // "0": AM/PM 12-hour clock, "1": 24-hour
  a.designatorFirst = Flag(LOCALE_ITIMEMARKPOSN, "1");
  a.leadingZeroInHours = Flag(LOCALE_ITLZERO, "1");
  a.shortMonthNames = Names(ShortMonthNames);
  a.longMonthNames = Names(LongMonthNames);
  a.shortDayNames = Names(ShortDayNames);
  a.longDayNames = Names(LongDayNames);
  a.chineseJapaneseOrKorean = ChineseJapaneseOrKorean();
  a.eraCalendar = EraCalendar();
  a.doubleByteDesktop = DoubleByteCodePage();
  return a;
}

DateTimeSettings SettingsFromUserLocale() { return SettingsFromLocale(ReadLocaleAnswers()); }
