#include "wrenlet/model_tdt.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "utf8.hpp"

namespace wrenlet {
namespace {

namespace fs = std::filesystem;

constexpr std::array kEncoderNames{"encoder-model.onnx", "encoder.onnx", "encoder-model.fp16.onnx",
                                   "encoder-model.int8.onnx"};
constexpr std::array kDecoderJointNames{"decoder_joint-model.onnx", "decoder_joint-model.fp16.onnx",
                                        "decoder_joint-model.int8.onnx", "decoder_joint.onnx", "decoder-model.onnx"};

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

// Whether the path's metadata can be read: a directory counts, a dangling link
// does not.
bool metadata_readable(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

template <std::size_t N>
Result<fs::path> find_model_file(const fs::path& dir, const std::array<const char*, N>& names,
                                 std::string_view prefix, std::string_view role) {
    for (const char* name : names) {
        fs::path candidate = dir / name;
        if (metadata_readable(candidate)) return candidate;
    }
    // Names only: the entry's type is not looked at.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!utf8::valid(name)) continue;
            if (name.starts_with(prefix) && name.ends_with(".onnx")) return it->path();
        }
    }
    return fail(ErrorKind::Config, fmt::format("No {} model found in {}", role, path_text(dir)));
}

}  // namespace

Result<fs::path> ParakeetTDTModel::find_encoder(const fs::path& dir) {
    return find_model_file(dir, kEncoderNames, "encoder", "encoder");
}

Result<fs::path> ParakeetTDTModel::find_decoder_joint(const fs::path& dir) {
    return find_model_file(dir, kDecoderJointNames, "decoder_joint", "decoder_joint");
}

Result<ParakeetTDT> load_tdt_model(const fs::path& dir, const std::optional<ModelConfig>& config) {
    const ModelConfig encoder_config = config.value_or(ModelConfig{});
    const ModelConfig decoder_config = encoder_config;

    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return fail(ErrorKind::Config, fmt::format("TDT model path must be a directory: {}", path_text(dir)));
    const fs::path vocab_path = dir / "vocab.txt";
    if (!metadata_readable(vocab_path))
        return fail(ErrorKind::Config, fmt::format("vocab.txt not found in {}", path_text(dir)));

    const FeatureConfig feature_config{};
    auto vocab = load_vocabulary(vocab_path);
    if (!vocab) return std::unexpected(std::move(vocab.error()));

    auto encoder_path = ParakeetTDTModel::find_encoder(dir);
    if (!encoder_path) return std::unexpected(std::move(encoder_path.error()));
    auto decoder_path = ParakeetTDTModel::find_decoder_joint(dir);
    if (!decoder_path) return std::unexpected(std::move(decoder_path.error()));

    auto encoder = encoder_config.build_session(*encoder_path);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    auto decoder_joint = decoder_config.build_session(*decoder_path);
    if (!decoder_joint) return std::unexpected(std::move(decoder_joint.error()));

    ParakeetTDT tdt;
    tdt.model.encoder = std::move(*encoder);
    tdt.model.decoder_joint = std::move(*decoder_joint);
    tdt.model.vocab_size = vocab->tokens.size();
    tdt.vocab = std::move(*vocab);
    tdt.feature_config = feature_config;
    tdt.feature_cache = FeatureCache::from_config(tdt.feature_config);
    return tdt;
}

}  // namespace wrenlet
