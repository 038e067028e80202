// Where a download of one file is written: a private directory beside the destination, whose
// file is put in place, flushed, only once the client has reported success, so that the
// destination is either the old file or the whole new one, and a 0 survives a power cut.
#pragma once

#include <string>
#include <sys/stat.h>

#include "core/unique_fd.h"

namespace fetra {

class landing {
  public:
    // destination: the request's local path; a directory there means the remote path's last
    // name inside it, and a symbolic link the file it finally names (the link stays). Without
    // staged (a recursive copy), or where the destination is no regular file (a device, a
    // pipe, a socket), is not ours to write, lies in a directory where we may make no entry or
    // already in a private directory (a caller that lands the file itself), the client writes
    // the destination in place. Nothing is made yet.
    landing(const char *destination, const char *remote_path, bool staged = true);
    ~landing() { discard(); }
    landing(const landing &) = delete;
    landing &operator=(const landing &) = delete;

    // The file that is replaced or made: a directory's file named inside it, a link's target.
    const std::string &destination() const { return destination_; }
    // Whether the client writes a private directory's file rather than the destination.
    bool staged() const { return staged_; }
    // The client's local word: "./NAME", relative to the private directory, which is the
    // client's working directory (see directory_fd), also one that a caller staged; in place,
    // the path as given.
    std::string client_word() const;
    // Makes the private directory (0700, locked for the call), once the leftovers of callers that
    // ended without cleaning up are removed from the destination's directory. false, after
    // "Error: Unable to put the downloaded file in place.\n", when it cannot be made.
    bool prepare();
    // After prepare, the client's file by its full name: for a caller that hands the path on
    // to another that writes in place (fetra's checked download); the destination in place.
    std::string staged_path() const;
    // The private directory, held open: the clients' working directory. -1 before prepare,
    // and in place unless the destination is in a private directory that a caller staged.
    int directory_fd() const { return private_fd_ ? private_fd_.get() : held_fd_.get(); }
    // The new file onto the destination: mode and owner, flushed, renamed, the directory
    // flushed, the private directory removed. false, after the message above and with the new
    // file removed, when a step fails.
    bool land();
    // The private directory and whatever the client left in it removed.
    void discard();

  private:
    bool fail();
    std::string given_, destination_, dir_, name_, private_name_;
    bool staged_ = false, replaces_ = false;
    struct stat old_ = {};
    unique_fd dir_fd_, private_fd_, held_fd_;
};

// Whether name is one of a private directory's: ".fetra-" and six letters or digits.
bool is_private_name(const std::string &name);

} // namespace fetra
