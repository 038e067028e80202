// Changes to the machine that a test makes for a scope and that its end undoes, however the test
// leaves it: the lab's link slowed, a small file system mounted.
#pragma once

#include <sys/mount.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace testing_support {

// A change that its constructor made (or failed to make: ok() tells) and its destructor undoes.
class scoped_change {
  public:
    scoped_change(bool made, std::function<void()> undo) : made_(made), undo_(std::move(undo)) {}
    ~scoped_change() {
        if (made_) undo_();
    }
    scoped_change(const scoped_change &) = delete;
    scoped_change &operator=(const scoped_change &) = delete;
    bool ok() const { return made_; }

  private:
    bool made_;
    std::function<void()> undo_;
};

// The wait status of a program run with all three descriptors on /dev/null; -1 when it did not
// start.
inline int run_quietly(const std::vector<std::string> &words) {
    const pid_t pid = start_program(words, {0, 1, 2});
    return pid < 0 ? -1 : wait_for(pid);
}

// The lab's link at 1 MB/s: a copy of a few MiB lasts seconds.
inline const std::vector<std::string> kSlowLink = {"tbf", "rate", "8mbit", "burst", "128kb", "latency", "400ms"};
// A link that carries nothing any more: every packet is larger than the bucket and is dropped.
inline const std::vector<std::string> kFrozenLink = {"tbf", "rate", "8mbit", "burst", "100", "latency", "1ms"};

// The loopback of namespace ns shaped by the tc qdisc `shaping` (such as kSlowLink) for a scope:
// a copy over it lasts long enough to be caught in the middle. reshape() changes it meanwhile.
class slowed_link : public scoped_change {
  public:
    slowed_link(const std::string &ns, const std::vector<std::string> &shaping)
        : scoped_change(shape(ns, shaping) == 0, [ns] {
              if (run_quietly({"ip", "netns", "exec", ns, "tc", "qdisc", "del", "dev", "lo", "root"}) != 0)
                  std::fprintf(stderr, "could not restore the link of %s\n", ns.c_str());
          }),
          ns_(ns) {}
    bool reshape(const std::vector<std::string> &shaping) { return shape(ns_, shaping) == 0; }

  private:
    std::string ns_;
    static int shape(const std::string &ns, const std::vector<std::string> &shaping) {
        std::vector<std::string> words = {"ip", "netns", "exec", ns, "tc", "qdisc", "replace", "dev", "lo", "root"};
        words.insert(words.end(), shaping.begin(), shaping.end());
        return run_quietly(words);
    }
};

// A tmpfs of `bytes` mounted on dir (made when missing) for a scope.
class small_fs : public scoped_change {
  public:
    small_fs(const std::string &dir, std::size_t bytes)
        : scoped_change(mount_on(dir, bytes), [dir] { umount2(dir.c_str(), MNT_DETACH); }) {}

  private:
    static bool mount_on(const std::string &dir, std::size_t bytes) {
        std::filesystem::create_directories(dir);
        return mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     ("size=" + std::to_string(bytes) + ",mode=0755").c_str()) == 0;
    }
};

} // namespace testing_support
