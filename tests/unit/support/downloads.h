// What the download tests against small scripted servers compare: content that shows where a
// block went missing or landed twice, and the names a directory holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>

namespace testing_support {

// size bytes that differ from one block of `block` bytes (a TFTP block by default) to the next,
// so that a block out of place does not compare equal.
inline std::string pattern(std::size_t size, std::size_t block = 512) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / block) & 0xff);
    return s;
}

// The names in dir, without its path.
inline std::set<std::string> listing(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

} // namespace testing_support
