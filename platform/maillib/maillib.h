/* platform/maillib/maillib.h — the mail library: mail domain and aliases.
 *
 * maildomain() returns BERTHD_MAILDOMAIN when set and not empty, otherwise the
 * domain part of the host's canonical name with its leading dot, or "" when
 * the name has no domain part. The text is static; callers copy it.
 *
 * maildir_alias(name, 1) looks at the aliases file at each call (and reads it
 * again whenever it has changed) and returns the head of a ring (Link, owner
 * null) whose members own, in order, the member texts of the alias,
 * allocated with malloc; or null when the name has no alias or the file is
 * missing. The caller frees each text with free() and every Link, head
 * included, with linkFree().
 */
#ifndef BERTHD_PLATFORM_MAILLIB_H
#define BERTHD_PLATFORM_MAILLIB_H

#include "mail/link.h"

#ifdef __cplusplus
extern "C" {
#endif

char *maildomain(void);
Link *maildir_alias(const char *name, int flag);

#ifdef __cplusplus
}
#endif

#endif
