#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "allowdeny.h"
#include "configtypes.h"
#include "profiles.h"
#include "regexp.h"
#include "section.h"

class Filebuf;
class Stats;
struct CONNECTION_T;
struct regex_posix_t;

/* The longest realm of the Basic challenge. */
#define ACCESS_REALM_MAX 254
/* The longest user name and the longest password a PAM rule verifies;
 * longer (or empty) ones are refused without asking PAM. */
#define ACCESS_CREDENTIAL_MAX 510
/* The longest connection user text ("name@address"). */
#define ACCESS_USER_MAX 511

/*
 * One access rule, copied out of an entry of the list allow or deny, or
 * the built-in rule. Owns its compiled user-name expression and holds one
 * reference to its statistics tree; a copy compiles its own expression and
 * shares the tree.
 */
struct Access {
    /* The built-in rule: enabled, no conditions, every permission bit, no
     * bypass bit, no login pair, no profiles, a tree of its own. */
    Access();
    /* A rule from an entry, with a new statistics tree. With pam, a
     * user-name expression that does not compile makes the rule refused:
     * it never matches. */
    explicit Access(const Item &item);
    Access(const Access &other);
    Access &operator=(const Access &) = delete;
    ~Access();

    int enabled = 1;
    std::string comment;
    int log = 0;
    StringList profiles;          /* kept with the rule; no part of the match */
    StringList interfaces;        /* "address:port" patterns; empty = any */
    IpRangeList addresses;        /* empty = any */
    int pam = 0;
    std::string username;
    std::string password;
    unsigned permissions = 0;     /* ACCESS_* */
    unsigned bypass = 0;          /* BYPASS_* */
    std::string interface_username;
    std::string interface_password;
    StringList add_profiles;
    regex_posix_t *username_regex = nullptr;   /* pam rules with a user name */
    bool refused = false;         /* its user-name expression does not compile */
    bool allows = false;          /* stands in the allow list; a deny rule without a
                                     user name matches with or without credentials */
    Stats *stats = nullptr;       /* one reference */
    mutable RegStops stops;       /* the rate of its stopped-search line */

private:
    void compile();
};

/*
 * The access rules (section "access"): who may use the proxy and as what.
 * The rule that accepts a client gives the request its permissions,
 * bypass bits, first profiles, web-interface login pair and statistics
 * tree, and may ask for HTTP Basic credentials, compared with the rule or
 * verified through PAM.
 */
class AccessSection : public Section {
public:
    /* Builds the built-in rule and registers access_auth as the
     * PROCESSOR_AUTH callback. */
    AccessSection();

    /* Rebuilds both lists from their entries, enabled or not, each rule with
     * a new statistics tree; logs an advice line for every enabled allow
     * rule (and, with allow-first off, the built-in rule) that grants the
     * web interface without a login pair. Called with the write lock held. */
    void update() override;

    /* A pam rule's user name must compile as a regular expression
     * (Section::item_check). */
    int item_check(const Item &item, std::string *nature) override;

    /* The rule that accepts the connection, or NULL when it is refused. user
     * and password are the Basic credentials sent, NULL when none were. The
     * caller holds the read lock while it uses the result. */
    const Access *check(const CONNECTION_T *conn, const char *user, const char *password) const;

    /* Applies rule to the connection: AUTH_REQUIRED for a rule that needs
     * credentials (else the anonymous user), the rule's profiles, bypass
     * bits, permissions, login pair and statistics tree. The caller holds
     * the read lock. */
    void setup(CONNECTION_T *conn, const Access *rule);

    /* Checks sent credentials, applies the rule found and records the user.
     * Returns true only when the credentials were verified by the deciding
     * rule (its user name and password, or PAM); then AUTH_REQUIRED is clear
     * and user is "name@address". A refused check sets AUTH_REQUIRED, or,
     * for a request with Proxy-Authorization, applies the rule that accepts
     * it without credentials, which keeps the anonymous user. */
    [[nodiscard]] bool check_and_setup(CONNECTION_T *conn, const char *user, const char *password);

    /* The same without credentials: true when a rule accepted the client;
     * false after the refusal is logged and written to both access logs. */
    [[nodiscard]] bool check_and_setup(CONNECTION_T *conn);

    /* The web-interface login pairs of every rule (user, password), enabled
     * or not: the pairs a login token of this daemon can be made for. Takes
     * the read lock. */
    std::vector<std::pair<std::string, std::string>> interface_pairs();

    /* Logs a failed PAM result and remembers definite refusals of key. */
    static void display_pam_msg(int code, const char *key);

private:
    AllowDenyLists<Access> rules;
    Access builtin;
    const int *allowfirst;        /* the global field allow-first */
};

/* The one instance, created by sections_create. */
extern AccessSection *access_section;

/*
 * The PROCESSOR_AUTH callback: finds the client's access rule. Returns 1
 * when it has answered the request (conn->rheader then holds the answer and
 * conn->body its page): the Basic challenge (407 with Proxy-Authenticate,
 * or 401 with WWW-Authenticate for an origin-form request addressed to the
 * proxy itself) or the "noaccess" page. Returns 0 when the request goes on.
 * A request whose announced body was not read is answered with
 * keepalive_client 0, so its body is never taken for the next request.
 * buffer is not read.
 */
int access_auth(CONNECTION_T *conn, Filebuf *buffer);

/* Applies the "bypass" URL command of the request to conn->bypass when
 * the connection's permissions include ACCESS_BYPASS; otherwise, or
 * without the command, nothing changes. */
void bypass_check(CONNECTION_T *conn);

/* Whether address (a dotted IPv4 address) lies in list. An empty list
 * holds every address; an address that is not exactly one dotted IPv4
 * address (a malformed or multi-address X-Forwarded-For) lies in no
 * non-empty list. Never throws. */
bool access_address_match(const IpRangeList &list, const char *address);

/* Whether the local end of a connection (address, port) fits one of the
 * "address:port" patterns; an empty list fits every connection. "*:*"
 * fits all; otherwise the pattern needs a colon, its port part fits when it
 * begins with "*" or its number equals port, its address part when it is
 * "*" or equals address exactly (a part over 15 characters never fits).
 * Blanks around a pattern are ignored. */
bool access_interface_match(const StringList &patterns, const char *address, int port);
