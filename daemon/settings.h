// daemon/settings.h — the six process-wide settings of the configuration file.
//
// Zero until readConfig() gives them their defaults and the file's values;
// never changed afterwards. The activity log reads USE_LOG_FILES, USE_OSM and
// LOG_MASK at every call; setPidFile reads DEBUG_LEVEL.
#ifndef BERTHD_DAEMON_SETTINGS_H
#define BERTHD_DAEMON_SETTINGS_H

#include <cstdint>

extern unsigned char MX_FIRST;
extern unsigned char USE_LOG_FILES;
extern unsigned char USE_OSM;
extern int32_t TIMEOUT;
extern int32_t DEBUG_LEVEL;
extern int32_t LOG_MASK;

#endif
