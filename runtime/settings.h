// runtime/settings.h — the process-wide settings of the configuration file.
//
// Plain storage at the bottom of the tree, so that every layer above can read
// the settings without reaching up into the daemon. Zero until readConfig()
// (config/config.h) gives them their defaults and the file's values; never
// changed afterwards. The activity log reads USE_LOG_FILES, USE_OSM and
// LOG_MASK at every call; setPidFile reads DEBUG_LEVEL.
#ifndef BERTHD_RUNTIME_SETTINGS_H
#define BERTHD_RUNTIME_SETTINGS_H

#include <cstdint>

extern unsigned char MX_FIRST;
extern unsigned char USE_LOG_FILES;
extern unsigned char USE_OSM;
extern int32_t TIMEOUT;
extern int32_t DEBUG_LEVEL;
extern int32_t LOG_MASK;

#endif
