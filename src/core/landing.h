// Where a download of one file is written: a new file beside the destination, put in place only
// once the client has reported success, so that the destination is either the old file or the
// whole new one.
#pragma once

#include <string>
#include <sys/stat.h>

namespace fetra {

class landing {
  public:
    // destination: the request's local path; a directory there means the remote path's last
    // name inside it, as the clients read it. Without staged (a recursive copy), or where the
    // destination is no regular file (a link, a device, a pipe, a socket), is not ours to
    // write, or no file can be made beside it, the client writes the destination in place.
    landing(const char *destination, const char *remote_path, bool staged = true);
    ~landing() { discard(); }
    landing(const landing &) = delete;
    landing &operator=(const landing &) = delete;

    // The destination, a directory's file named inside it.
    const std::string &destination() const { return destination_; }
    // The path the client is given: the new file, or the destination itself.
    const std::string &client_path() const { return staged_.empty() ? given_ : staged_; }
    // The new file onto the destination, with the mode (and owner, where it may) of the file it
    // replaces. false, after "Error: Unable to put the downloaded file in place.\n" and with the
    // new file removed, when it cannot be.
    bool land();
    // The new file removed (nothing at all when the client writes in place).
    void discard();

  private:
    std::string given_, destination_, staged_;
    bool replaces_ = false;
    struct stat old_ = {};
};

} // namespace fetra
