/*
 * The configuration pages of the web interface: "/config" chooses a
 * section, searches entries and runs the section forms; "/load" and
 * "/save" read and write the configuration file (or load a configuration
 * URL); "/log" shows the in-memory log, newest first, through a regular
 * expression, and clears or resizes it. The pages take no section lock of
 * their own: the section forms and the loader take what they need. The log
 * lines are copied under the buffer's read lock and matched after its
 * release, since anything that logs (a pattern that does not compile)
 * takes that lock for writing. Every text from a request or the log is
 * HTML-escaped where it lands.
 */
#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "filebuf.h"
#include "interface.h"
#include "locks.h"
#include "log.h"
#include "misc.h"
#include "options.h"
#include "regexp.h"
#include "section.h"
#include "xml.h"

/* The largest log buffer the "/log" page sets. */
#define INTERFACE_LOG_SIZE_MAX 100000

static void config_page_add(Filebuf *page, const std::string &text);
static void config_page_message(Filebuf *page, const char *message);
static bool config_page_size(const std::string &text, int *size);

// Appends nothing for an empty text. A failed append is logged and not reported to the caller, so
// a page keeps being built after a failure and may end up short.
static void config_page_add(Filebuf *page, const std::string &text)
{
    if (!text.empty() && page->Add(text.data(), (int64_t)text.size()) != FILEBUF_OK)
        putlog(LOG_ERROR, "web interface: a configuration page could not be built");
}

/* A small dialog holding one message. */
static void config_page_message(Filebuf *page, const char *message)
{
    // The message goes into the page unescaped. Only fixed texts may be passed here, and both
    // callers pass string literals.
    config_page_add(page, std::string("<br><table class=\"dialog\" align=\"center\"><tr><td>") +
                              message + "</td></tr></table>\n");
}

/* Reads a log buffer size: a whole decimal from 0 to
 * INTERFACE_LOG_SIZE_MAX. False for anything else. */
static bool config_page_size(const std::string &text, int *size)
{
    // The six-character cap keeps the digit loop from overflowing an int, because 999999 is the
    // largest value it can build. For example, "100000" is accepted, "100001" fails the range
    // check, and "0100000" is rejected by its length alone. An empty text fails, so a request
    // without a size leaves the buffer alone.
    if (text.empty() || text.size() > 6)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > INTERFACE_LOG_SIZE_MAX)
        return false;
    *size = value;
    return true;
}

// Always emits the section selector and the search form, then picks one branch. A non-empty
// "dialog" opens the named section's dialog. Otherwise a named section runs its action and then
// its dialog or page. With no section, search terms show every section.
void interface_page_config(Filebuf *page, CGIMap &args, CONNECTION_T *conn)
{
    const std::string section = args["section"];
    const std::string matchname = args["matchname"];
    const std::string matchvalue = args["matchvalue"];

    std::string html = "<br><table width=\"100%\"><tr><td valign=\"top\" align=\"center\">\n"
                       "<form action=\"config\" method=\"POST\">\n" +
                       interface_form_field(args) +
                       "<table class=\"dialog\"><tr><td class=\"dialoghead\">Select a Section "
                       "to Configure</td></tr>\n<tr><td><select name=\"section\">"
                       "<option value=\"\">Select a section</option>";
    // The currently requested section is marked "selected", so the selector keeps its choice
    // across submissions.
    for (const auto &entry : Section::map)
        html += "<option value=\"" + interface_html(entry.first) + "\"" +
                (entry.first == section ? " selected" : "") + ">" +
                interface_html(entry.second->comment_get()) + "</option>";
    html += "</select></td></tr>\n<tr><td class=\"dialogfoot\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr></table>\n</form>\n</td><td valign=\"top\" "
            "align=\"center\">\n<form action=\"config\" method=\"POST\">\n" +
            interface_form_field(args) +
            "<input type=\"hidden\" name=\"section\" value=\"" + interface_html(section) + "\">\n"
            "<table class=\"dialog\"><tr><td class=\"dialoghead\" colspan=\"2\">Search "
            "entries</td></tr>\n<tr><td>Option:</td><td><input type=\"text\" name=\"matchname\" "
            "size=\"20\" value=\"" + interface_html(matchname) + "\"></td></tr>\n"
            "<tr><td>Value:</td><td><input type=\"text\" name=\"matchvalue\" size=\"20\" "
            "value=\"" + interface_html(matchvalue) + "\"></td></tr>\n"
            "<tr><td class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
            "value=\"Submit\"></td></tr></table>\n</form>\n</td></tr></table>\n";
    config_page_add(page, html);

    // An unknown or empty section name gives a null pointer, and each branch below checks it
    // before any call.
    auto chosen = Section::map.find(section);
    Section *s = chosen == Section::map.end() ? nullptr : chosen->second;
    StringList none;
    // A dialog request takes precedence over the action and search branches, even when search
    // terms are present. With an unknown section it adds nothing after the forms.
    if (!args["dialog"].empty()) {
        if (s)
            s->interface_dialog(page, args, conn, none);
    } else if (!section.empty()) {
        // A section name that is not in the map ends the page after the two forms, without an
        // error message.
        if (!s)
            return;
        StringList errors;
        // The action runs only when "action" is set. Otherwise the error list stays empty and the
        // section page is shown plainly.
        if (!args["action"].empty())
            errors = s->interface_action(page, args, conn);
        // Errors from an action on a subsection reopen that subsection's dialog, so the errors
        // appear next to the entries that caused them. All other cases show the section page with
        // whatever errors came back.
        if (!errors.empty() && !args["subsection"].empty())
            s->interface_dialog(page, args, conn, errors);
        else
            s->interface(page, args, conn, errors);
    } else if (!matchname.empty() || !matchvalue.empty()) {
        // A search without a section hands the same arguments to every section, each with an empty
        // error list.
        for (const auto &entry : Section::map)
            entry.second->interface(page, args, conn, none);
    }
}

void interface_page_load(Filebuf *page, CGIMap &args, CONNECTION_T *)
{
    const std::string filename = args["filename"];
    // Without a filename only the form is shown, prefilled with the current configuration file
    // name.
    if (filename.empty()) {
        config_page_add(page,
                        "<br><form action=\"load\" method=\"POST\">\n" + interface_form_field(args) +
                        "<table class=\"bigdialog\" "
                        "align=\"center\"><tr><td class=\"dialoghead\" colspan=\"2\">Load "
                        "settings</td></tr>\n<tr><td>Filename</td><td><input type=\"text\" "
                        "name=\"filename\" size=\"80\" value=\"" + interface_html(configfile) +
                        "\"></td></tr>\n<tr><td>Overwrite</td><td><input type=\"radio\" "
                        "name=\"overwrite\" value=\"yes\" checked>Yes <input type=\"radio\" "
                        "name=\"overwrite\" value=\"no\">No</td></tr>\n<tr><td "
                        "class=\"dialogfoot\" colspan=\"2\"><input type=\"submit\" "
                        "value=\"Submit\"></td></tr></table>\n</form>\n");
        return;
    }
    // Only the exact value "yes" replaces the configuration. A missing or other value appends.
    int mode = args["overwrite"] == "yes" ? CONFIG_LOAD_REPLACE : CONFIG_LOAD_APPEND;
    // Only a return of 1 from the loader counts as success.
    config_page_message(page, config_load(mode, filename) == 1 ? "File loaded" : "Load failed");
}

void interface_page_save(Filebuf *page, CGIMap &args, CONNECTION_T *)
{
    const std::string filename = args["filename"];
    // Mirrors the load page: without a filename only the form is shown, prefilled with the current
    // file.
    if (filename.empty()) {
        config_page_add(page,
                        "<br><form action=\"save\" method=\"POST\">\n" + interface_form_field(args) +
                        "<table class=\"bigdialog\" "
                        "align=\"center\"><tr><td class=\"dialoghead\" colspan=\"2\">Save "
                        "settings</td></tr>\n<tr><td>Filename</td><td><input type=\"text\" "
                        "name=\"filename\" size=\"80\" value=\"" + interface_html(configfile) +
                        "\"></td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\"><input "
                        "type=\"submit\" value=\"Submit\"></td></tr></table>\n</form>\n");
        return;
    }
    config_page_message(page, config_save(filename) ? "File saved" : "Saved failed");
}

void interface_page_log(Filebuf *page, CGIMap &args, CONNECTION_T *)
{
    // Without a global state or a log buffer the page stays empty.
    LOGBUFFER *buffer = global ? global->logbuffer : nullptr;
    if (!buffer)
        return;
    const std::string pattern = args["pattern"];
    // The clear runs before the resize, and both run before the capacity is read. That way the
    // size field shows the value now in effect.
    if (args["clear"] == "on")
        logbuffer_clear(buffer);
    int size = 0;
    if (config_page_size(args["size"], &size))
        logbuffer_resize(buffer, size);

    // After a rejected size text this is simply the unchanged capacity.
    int capacity = logbuffer_capacity(buffer);
    config_page_add(page,
                    "<br><form action=\"log\" method=\"POST\">\n" + interface_form_field(args) +
                        "<table class=\"bigdialog\" "
                    "align=\"center\"><tr><td class=\"dialoghead\" colspan=\"2\">Regular "
                    "expression match</td></tr>\n<tr><td colspan=\"2\"><input type=\"text\" "
                    "name=\"pattern\" size=\"80\" value=\"" + interface_html(pattern) +
                    "\"></td></tr>\n<tr><td>Log buffer size:</td><td><input type=\"text\" "
                    "name=\"size\" size=\"10\" value=\"" + std::to_string(capacity) +
                    "\"></td></tr>\n<tr><td>Clear:</td><td><input type=\"checkbox\" "
                    "name=\"clear\"></td></tr>\n<tr><td class=\"dialogfoot\" colspan=\"2\">"
                    "<input type=\"submit\" value=\"Submit\"></td></tr></table>\n</form>\n"
                    "<br><table class=\"list\" align=\"center\">\n");

    /* Compiled and matched after the lines are copied: a pattern that does
     * not compile is logged into the buffer. */
    std::unique_ptr<regex_posix_t, void (*)(regex_posix_t *)> regex(
        pattern.empty() ? nullptr : reg_compile(pattern.c_str(), REG_COMPILE_ICASE),
        [](regex_posix_t *r) {
            if (r)
                reg_free(r);
        });
    // The copy is taken after the regex is compiled. A compile failure therefore logs into the
    // buffer first, and its own message can appear in the list.
    const std::vector<std::string> lines = logbuffer_lines(buffer);

    // The line length is passed to the escaper, which may use it to wrap long log lines.
    const int line_length = section_line_length();
    // Only shown rows toggle the stripe, so filtered-out lines do not break the alternation.
    bool even = true;
    for (const std::string &line : lines) {
        // A nonzero result means no match, and the line is skipped. If compilation gave a null
        // pointer, there is no filter and every line is shown.
        if (regex && reg_exec(regex.get(), line.c_str()) != 0)
            continue;
        // The escaped text is released with free. A null result leaves an empty cell instead of
        // dropping the row.
        std::unique_ptr<char, void (*)(void *)> html(string_to_html(line.c_str(), HTML_NEWLINES, line_length),
                                                     free);
        config_page_add(page, std::string("<tr class=\"") + (even ? "listeven" : "listodd") +
                                  "\"><td>" + (html ? html.get() : "") + "</td></tr>\n");
        even = !even;
    }
    // Closes the list table opened with the form, even when no line matched.
    config_page_add(page, "</table>\n");
}
