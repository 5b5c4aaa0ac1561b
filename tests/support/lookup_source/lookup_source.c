// A source of the name service for tests ("qntlookup", loaded as
// libnss_qntlookup.so.2): it answers lookups of accounts and groups, by name
// and by id, from files of its own in /etc/qntlookup (`passwd` and `group`,
// in the account files' form), and lists nothing, as a directory service
// does with its enumeration off (LDAP's and sssd's default). Where
// /etc/qntlookup/unavailable exists it answers every lookup as a source
// that cannot be reached does. A test lays those files, and the loader's
// cache that finds the module, over /etc in a mount namespace of its own
// (support/chromium_account.hpp).
#include <errno.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define QNT_FOLDER "/etc/qntlookup/"

static int unavailable(int* errnop) {
  if (access(QNT_FOLDER "unavailable", F_OK) != 0) return 0;
  *errnop = ECONNREFUSED;
  return 1;
}

// The first account of the passwd file with the name `name` (or, where it
// is NULL, the user id `uid`).
static enum nss_status find_account(const char* name, uid_t uid, struct passwd* pw, char* buf, size_t len,
                                    int* errnop) {
  if (unavailable(errnop)) return NSS_STATUS_UNAVAIL;
  FILE* f = fopen(QNT_FOLDER "passwd", "re");
  if (f == NULL) return NSS_STATUS_NOTFOUND;
  enum nss_status status = NSS_STATUS_NOTFOUND;
  for (;;) {
    struct passwd* entry = NULL;
    const int rc = fgetpwent_r(f, pw, buf, len, &entry);
    if (rc == ERANGE) {
      *errnop = ERANGE;
      status = NSS_STATUS_TRYAGAIN;
      break;
    }
    if (rc != 0 || entry == NULL) break;
    if (name != NULL ? strcmp(pw->pw_name, name) == 0 : pw->pw_uid == uid) {
      status = NSS_STATUS_SUCCESS;
      break;
    }
  }
  fclose(f);
  return status;
}

static enum nss_status find_group(const char* name, gid_t gid, struct group* gr, char* buf, size_t len, int* errnop) {
  if (unavailable(errnop)) return NSS_STATUS_UNAVAIL;
  FILE* f = fopen(QNT_FOLDER "group", "re");
  if (f == NULL) return NSS_STATUS_NOTFOUND;
  enum nss_status status = NSS_STATUS_NOTFOUND;
  for (;;) {
    struct group* entry = NULL;
    const int rc = fgetgrent_r(f, gr, buf, len, &entry);
    if (rc == ERANGE) {
      *errnop = ERANGE;
      status = NSS_STATUS_TRYAGAIN;
      break;
    }
    if (rc != 0 || entry == NULL) break;
    if (name != NULL ? strcmp(gr->gr_name, name) == 0 : gr->gr_gid == gid) {
      status = NSS_STATUS_SUCCESS;
      break;
    }
  }
  fclose(f);
  return status;
}

enum nss_status _nss_qntlookup_getpwnam_r(const char* name, struct passwd* pw, char* buf, size_t len, int* errnop) {
  return find_account(name, 0, pw, buf, len, errnop);
}

enum nss_status _nss_qntlookup_getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t len, int* errnop) {
  return find_account(NULL, uid, pw, buf, len, errnop);
}

enum nss_status _nss_qntlookup_getgrnam_r(const char* name, struct group* gr, char* buf, size_t len, int* errnop) {
  return find_group(name, 0, gr, buf, len, errnop);
}

enum nss_status _nss_qntlookup_getgrgid_r(gid_t gid, struct group* gr, char* buf, size_t len, int* errnop) {
  return find_group(NULL, gid, gr, buf, len, errnop);
}
