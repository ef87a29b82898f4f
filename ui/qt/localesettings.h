// The date-time answers of a Qt locale, in the form the settings rules take
// (pattern letters of our own: d, m, y, with quoted text kept).
#pragma once

#include <QLocale>
#include <QString>
#include <string>

#include "clock/datetime.h"

LocaleAnswers ReadLocaleAnswers(const QLocale& locale);

// A Qt date pattern in our letters ("yyyy/M/d" -> "yyyy/m/d"; "MMMM" -> "mmmm").
std::string DateFormatFromQt(const QString& qtFormat);
// The text between the first field of one of fieldLetters and the next field
// ("yyyy/M/d", "dMy" -> "/"; "AP h:mm", "hH" -> ":").
std::string SeparatorOfQtFormat(const QString& qtFormat, const QString& fieldLetters);
