#include "core/prefix.h"

#include <cstring>

#include "core/limits.h"

namespace fetra {

bool vrf_misnames_namespace(const char *vrf) {
    vrf = or_empty(vrf);
    return vrf[0] == '-' || std::strchr(vrf, '/');
}

found add_namespace_prefix(command &words, const char *vrf, sudo_asks sudo) {
    command prefix;
    prefix.add("sudo");
    if (sudo == sudo_asks::never) prefix.add("-n");
    prefix.add("ip").add("netns").add("exec").add(or_empty(vrf));
    words.add(prefix);
    if (vrf_misnames_namespace(vrf)) return refusal{refusal::forbidden_character};
    return exceeds(prefix.text(), kTextLimit);
}

} // namespace fetra
