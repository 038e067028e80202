// What the HTTP and HTTPS transfers share: the client choice, the namespace words, the URL's
// credentials on curl's standard input, the upload's form word and the plan of a command whose
// checks see the credentials where its run has none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/command.h"
#include "fetra.h"
#include "transfer/course.h"

namespace fetra {

// Prints the text of an HTTP status code (without a newline for 300, "Unknown error" for a code
// it does not know) and, for every code but 200, 201 and 202, "Copying failed."; 0 for those
// three, 1 for every other.
int report_http_status(int code);

// One word in the forms of url_command: as the request composes it, as run, and as checked
// (checked: as run, but with the request's own text where the library encoded it).
struct url_word_forms {
    std::string shown, sent, checked;
};

// A command in three forms. As shown: with the credentials in its text as the shell has always
// composed them (in the URL, or as "-u" and its word) and the path as given, which the limits
// see. As run: with no credentials in any word (curl reads them from the config text on its
// standard input, "-K" "-", where no other process sees them) and the path as curl takes it.
// As checked: what reaches the command line, with the request's path as given, which the
// character check sees: a "%" that the library's encoding put there is not the caller's.
struct url_command {
    command shown, sent, checked;
    std::string config;  // curl's config text: "user = ..."; empty for none

    url_command &add(const std::string &word) {
        shown.add(word);
        sent.add(word);
        checked.add(word);
        return *this;
    }
    url_command &add(const command &words) {
        shown.add(words);
        sent.add(words);
        checked.add(words);
        return *this;
    }
    url_command &add(const std::string &as_shown, const std::string &as_run) {
        shown.add(as_shown);
        sent.add(as_run);
        checked.add(as_run);
        return *this;
    }
    url_command &add(const url_word_forms &word) {
        shown.add(word.shown);
        sent.add(word.sent);
        checked.add(word.checked);
        return *this;
    }
};

// The download's credentials, when user is not empty and password not null: user ":" password
// "@" as the URL of the checks holds them, and curl's config line that carries them.
struct url_credentials {
    std::string shown, config;
};
url_credentials compose_url_credentials(const copy_request &req);

// curl's config line for user (user or user:password), its text quoted as curl reads it.
std::string curl_user_config(const std::string &user);

// The platform's curl unless the stock one is asked for (use_netns) or the tool is missing; the
// stock one preceded by the namespace words with use_netns, or why those cannot be. Then "-q",
// which curl reads only as its first word: no .curlrc of the caller's steers the copy.
found add_http_client(command &cmd, const copy_request &req, bool *platform_tool);
// The client words of a command with creds, in both forms ("-K" "-" after the client as run,
// when there are credentials), or why there are none: credentials over kTextLimit, or the
// namespace words.
found begin_url_command(url_command &cmd, const copy_request &req, const url_credentials &creds,
                        bool *platform_tool);

// "filename=@" and the path, which curl would otherwise split at ';' or ',': such a path is
// quoted, its '\' and '"' escaped.
std::string upload_form_word(const char *local_path);

// The server as a URL names it: in brackets for IPv6, then ":" and the port when one is given.
std::string url_host(const char *server, bool v6, int32_t port);

// scheme, host and path as a URL: as shown, with the credentials of the limits and the path as
// given; as run, without credentials and with the path's bytes that curl refuses raw
// percent-encoded; as checked, without credentials and with the path as given.
url_word_forms url_forms(const char *scheme, const std::string &creds_shown, const std::string &host,
                         const std::string &path);

// A traced text with the password masked, as given and encoded for a URL's credentials or its
// path (a user, server or path may hold any of them).
std::string masked(const std::string &text, const char *password);

// Every curl command speaks only its protocol ("=http" or "=https"; the HTTP download may be
// upgraded to HTTPS) and takes its URL as it
// stands ("-g": no globbing of "{a,b}" or "[1-4]" into several transfers); gives up on a silent
// server: no connection within 30 s, or less than a byte a second for 60 s. A download follows
// at most 5 redirects, only to the protocols named ("=http,https"), never with the credentials
// to another host.
command protocol_words(const char *protocol);
command time_limit_words();
command redirect_words(const char *protocols);

// Runs an upload composed up to its URL (shown: its text as the checks see it). curl's answer
// goes to a file of its own and the status code it prints to another, reported from the status
// table: only 200, 201 and 202 are a finished copy. refused: the result of a refusal of its
// checks; none gives the guarded runner's.
int run_upload(const transfer_call &call, plan &p, const std::string &shown, std::optional<int> refused);

// The command as run, traced as "Command:" with the password's text masked, its config on the
// client's standard input, and the command as checked passing the limit and the character
// check.
plan checked_url_plan(const url_command &cmd, const char *password);

} // namespace fetra
