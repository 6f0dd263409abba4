// PCH family classification from the device id of the LPC/eSPI bridge 0:31:0.
#pragma once

#include <stdint.h>

using PchSeries = uint32_t;
inline constexpr PchSeries PCH_SERIES_H = 1;
inline constexpr PchSeries PCH_SERIES_LP = 2;
inline constexpr PchSeries PCH_SERIES_UNCLASSIFIED = 3;

inline constexpr uint16_t PCH_DEVICE_ID_OFFSET = 0x02;

// Membership by three windows and bit masks over the 16-bit id (differences
// modulo 65536).
constexpr PchSeries ClassifyPchByWindows(uint16_t deviceId) {
  const uint16_t h1 = static_cast<uint16_t>(deviceId - 0xA141);
  const uint16_t h2 = static_cast<uint16_t>(deviceId - 0xA2C0);
  const uint16_t lp = static_cast<uint16_t>(deviceId - 0x9D41);
  if ((h1 <= 20 && ((0x1FF7FFu >> h1) & 1) != 0) || (h2 < 20 && ((0xEC1FBu >> h2) & 1) != 0)) {
    return PCH_SERIES_H;
  }
  if (lp <= 23 && ((0xA7A4A7u >> lp) & 1) != 0) return PCH_SERIES_LP;
  return PCH_SERIES_UNCLASSIFIED;
}

inline constexpr uint16_t PCH_H_DEVICE_IDS[] = {0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148, 0xA149,
                                                0xA14A, 0xA14B, 0xA14D, 0xA14E, 0xA14F, 0xA150, 0xA151, 0xA152, 0xA153,
                                                0xA154, 0xA155, 0xA2C0, 0xA2C1, 0xA2C3, 0xA2C4, 0xA2C5, 0xA2C6, 0xA2C7,
                                                0xA2C8, 0xA2CE, 0xA2CF, 0xA2D1, 0xA2D2, 0xA2D3};
inline constexpr uint16_t PCH_LP_DEVICE_IDS[] = {0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E,
                                                 0x9D50, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58};

// The same classification, testing the listed ids one by one.
constexpr PchSeries ClassifyPchByList(uint16_t deviceId) {
  for (uint16_t id : PCH_H_DEVICE_IDS) {
    if (id == deviceId) return PCH_SERIES_H;
  }
  for (uint16_t id : PCH_LP_DEVICE_IDS) {
    if (id == deviceId) return PCH_SERIES_LP;
  }
  return PCH_SERIES_UNCLASSIFIED;
}

// Cached classification of the x64 modules: only 1 and 2 are served from the
// cache, an unclassified PCH is read again on every call.
extern PchSeries pchSeriesCache;
PchSeries GetPchSeries();
