// Control identifiers of the main window (also used by the smoke-test driver,
// which finds the controls by them).
#pragma once

enum ControlId : int {
  IdImgLogo = 100,
  IdRBtnAuto,
  IdRBtnHand,
  IdDtpDate,
  IdDtpTime,
  IdBtnOk,
  IdBtnExit,
  IdStaticText1,
  IdStaticText2,
  IdTxtServerTime,
  IdTxtLocalTime,
  IdStaticText5,
  IdStaticText6,
  IdStaticText3,
  IdStaticText4,
  IdStaticText7,
};

// Resources.
#define IDI_MAINICON 1
#define IDR_BANNER 101
