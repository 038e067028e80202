// What the HTTP and HTTPS transfers share: the client choice, the namespace words, the URL's
// credentials, the upload's form word and the plan of a command whose URL is sent encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/command.h"
#include "fetra.h"
#include "transfer/course.h"

// Prints the text of an HTTP status code (without a newline for 300, "Unknown error" for a code
// it does not know) and, for every code but 200, 201 and 202, "Copying failed."; 0 for those
// three, 1 for every other.
int report_http_status(int code);

namespace fetra {

// A command in two forms that differ only in the URL's user name and password: as given, which
// the character check, the limits and the traces see, and as sent, percent-encoded.
struct url_command {
    command shown, sent;

    url_command &add(const std::string &word) {
        shown.add(word);
        sent.add(word);
        return *this;
    }
    url_command &add(const command &words) {
        shown.add(words);
        sent.add(words);
        return *this;
    }
    url_command &add(const std::string &as_given, const std::string &as_sent) {
        shown.add(as_given);
        sent.add(as_sent);
        return *this;
    }
};

// user ":" password "@" in both forms, when user is not empty and password not null; else "".
struct url_credentials {
    std::string shown, sent;
};
url_credentials compose_url_credentials(const copy_request &req);

// The platform's curl unless the stock one is asked for (use_netns) or the tool is missing; the
// stock one preceded by the namespace words with use_netns, or why those cannot be.
found add_http_client(command &cmd, const copy_request &req, bool *platform_tool);
// The client words of a command whose URL carries creds, in both forms, or why there are none:
// credentials over kTextLimit, or the namespace words.
found begin_url_command(url_command &cmd, const copy_request &req, const url_credentials &creds,
                        bool *platform_tool);

// "filename=@" and the path, which curl would otherwise split at ';' or ',': such a path is
// quoted, its '\' and '"' escaped.
std::string upload_form_word(const char *local_path);

// The server as a URL names it: in brackets for IPv6, then ":" and the port when one is given.
std::string url_host(const char *server, bool v6, int32_t port);

// The traced line: the password masked as given and as sent.
std::string masked(const std::string &text, const char *password);

// A download follows at most 5 redirects, only to the protocols named ("=http,https"), never
// with the credentials to another host; and every curl command gives up on a silent server:
// no connection within 30 s, or less than a byte a second for 60 s.
command redirect_words(const char *protocols);
command time_limit_words();

// Runs an upload composed up to its URL (shown: its text as the checks see it). curl's answer
// goes to a file of its own and the status code it prints to another, reported from the status
// table: only 200, 201 and 202 are a finished copy. refused: the result of a refusal of its
// checks; none gives the guarded runner's.
int run_upload(const transfer_call &call, plan &p, const std::string &shown, std::optional<int> refused);

// The command as sent, traced as "Command:" and the command as given with the password masked,
// which also passes the limit and the character check.
plan checked_url_plan(const url_command &cmd, const char *password);

} // namespace fetra
