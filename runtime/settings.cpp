// runtime/settings.cpp — storage of the settings; readConfig fills them.
#include "runtime/settings.h"

unsigned char MX_FIRST = 0;
unsigned char USE_LOG_FILES = 0;
unsigned char USE_OSM = 0;
int32_t TIMEOUT = 0;
int32_t DEBUG_LEVEL = 0;
int32_t LOG_MASK = 0;
