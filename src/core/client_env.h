// The variables a call gives its clients beside the caller's environment (the routing context
// it selected). They are held for the call alone: the caller's environment is never written,
// not even while the call runs.
#pragma once

#include <string>
#include <vector>

namespace fetra {

// name's value as the call's clients see it: what the call published, else the caller's.
const char *client_getenv(const char *name);

// name=value for every client the call starts from now on. 0, or -1 when it could not be held
// (nothing changes then).
int publish_to_clients(const char *name, const char *value);

// Forgets what was published: at the start and at the end of every call.
void clear_published();

// The environment a client starts with: the caller's, each published variable in place of the
// caller's first of that name and the others after it, in the order they were published (as
// setenv would have left the caller's). Null when nothing is published: the caller's own.
// What it points into lives until the next publish or clear.
char *const *client_environment(std::vector<char *> &storage);

} // namespace fetra
