// runtime/settings.cpp — storage of the settings; readConfig fills them.
#include "runtime/settings.h"

// Gives the settings their single definitions, all with constant initial values, so even code run
// before main reads zeros and empty texts. Nothing here locks them: writing must be finished
// before other threads read.
unsigned char MX_FIRST = 0;
unsigned char USE_LOG_FILES = 0;
unsigned char USE_OSM = 0;
int32_t TIMEOUT = 0;
int32_t DEBUG_LEVEL = 0;
int32_t LOG_MASK = 0;

int32_t MAX_MESSAGE_SIZE = 0;
int32_t MAX_RECIPIENTS = 0;
int32_t MAX_ENVELOPE_SIZE = 0;
int32_t MAX_CONNECTIONS = 0;
int32_t MAX_CONNECTIONS_PER_CLIENT = 0;
// Holds at most 255 characters and the terminating NUL, like the other text settings.
char TRUSTED_NETWORKS[kTextSettingSize] = "";
int32_t MAX_TRANSACTION_TIME = 0;
int32_t MIN_DATA_RATE = 0;
char MAILBOX_FORMAT[kTextSettingSize] = "";
char LMTP[kTextSettingSize] = "";

unsigned char ESMTP = 0;
char TLS_CERTIFICATE[kTextSettingSize] = "";
char TLS_KEY[kTextSettingSize] = "";
char TLS_MIN_VERSION[kTextSettingSize] = "";
int32_t MAX_JUNK_COMMANDS = 0;
int32_t MAX_SESSION_TIME = 0;
int32_t MAX_AGENTS = 0;
int32_t RETRY_SCHEDULE = 0;
unsigned char CHECK_RECIPIENTS = 0;
char LOCAL_DOMAINS[kTextSettingSize] = "";
unsigned char EXPN = 0;
int32_t LOOPS = 0;
int32_t MAX_SESSION_MEMORY = 0;
