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
// The first separator between fields of a Qt pattern ("yyyy/M/d" -> "/").
std::string SeparatorOfQtFormat(const QString& qtFormat);
