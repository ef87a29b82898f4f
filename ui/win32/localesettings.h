// The date-time settings of the user's Windows locale.
#pragma once

#include "clock/datetime.h"

// What the user default locale (with the user's overrides) answers, as UTF-8.
LocaleAnswers ReadLocaleAnswers();

// The settings made from those answers.
DateTimeSettings SettingsFromUserLocale();
