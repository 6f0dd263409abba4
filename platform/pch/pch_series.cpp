/*
 * Classifies the PCH from a 16-bit ECAM read, repeated only while the cached result is still the
 * unclassified value.
 */
#include "platform/pch/pch_series.h"
#include "platform/module_state.h"

#include "platform/hw/hw_access.h"

MODULE_STATE PchSeries pchSeriesCache = PCH_SERIES_UNCLASSIFIED;

PchSeries GetPchSeries() {
  if (pchSeriesCache != PCH_SERIES_UNCLASSIFIED) return pchSeriesCache;
  const uint16_t deviceId = MmioLoad16(PciEcamAddress(0, 31, 0) + PCH_DEVICE_ID_OFFSET);
  pchSeriesCache = ClassifyPchByWindows(deviceId);
  return pchSeriesCache;
}
