// The token table of the transcription model, read from its "vocab.txt".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "wrenlet/error.hpp"

namespace wrenlet {

// Token texts indexed by id, byte for byte as stored (U+2581 word markers
// kept). Ids no entry names hold the empty text.
struct Vocabulary {
    std::vector<std::string> tokens;
};

// Reads "text id" lines (exactly one space); every failure is a Config error.
Result<Vocabulary> load_vocabulary(const std::filesystem::path& path);

}  // namespace wrenlet
