#include "wav.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace harkwell {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The longest fmt body we look into (the extensible layout is 40 bytes).
constexpr std::size_t kFmtBytesRead = 40;
constexpr std::size_t kReadBlock = 1 << 20;

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

struct Chunk {
    std::array<char, 4> id;
    std::uint32_t size;
};

std::expected<WavSpec, std::string> parse_fmt(const unsigned char* body, std::size_t size) {
    if (size < 16) return std::unexpected(fmt::format("fmt chunk too short ({} bytes)", size));
    std::uint16_t tag = le16(body);
    WavSpec spec;
    spec.channels = le16(body + 2);
    spec.sample_rate = le32(body + 4);
    const std::uint16_t block_align = le16(body + 12);
    spec.bits_per_sample = le16(body + 14);
    if (tag == kFormatExtensible) {
        if (size < 40) return std::unexpected(std::string("extensible fmt chunk too short"));
        const std::uint16_t valid_bits = le16(body + 18);
        if (valid_bits != spec.bits_per_sample) {
            return std::unexpected(fmt::format("unsupported sample layout: {} valid bits in {}-bit containers",
                                               valid_bits, spec.bits_per_sample));
        }
        // The sub-format GUID begins with the plain format tag.
        tag = le16(body + 24);
    }
    if (tag == kFormatPcm) {
        spec.format = WavSampleFormat::Int;
        if (spec.bits_per_sample != 8 && spec.bits_per_sample != 16 && spec.bits_per_sample != 24 &&
            spec.bits_per_sample != 32) {
            return std::unexpected(fmt::format("unsupported integer sample width: {} bits", spec.bits_per_sample));
        }
    } else if (tag == kFormatFloat) {
        spec.format = WavSampleFormat::Float;
        if (spec.bits_per_sample != 32) {
            return std::unexpected(fmt::format("unsupported float sample width: {} bits", spec.bits_per_sample));
        }
    } else {
        return std::unexpected(fmt::format("unsupported sample format tag {:#06x}", tag));
    }
    if (spec.channels == 0) return std::unexpected(std::string("no channels"));
    const std::uint32_t frame_bytes = std::uint32_t{spec.channels} * (spec.bits_per_sample / 8u);
    if (block_align != frame_bytes) {
        return std::unexpected(fmt::format("invalid block alignment {} for {} channel(s) of {} bits", block_align,
                                           spec.channels, spec.bits_per_sample));
    }
    return spec;
}

// Decodes count samples at p into out. Plain indexed loops over fixed-width
// little-endian fields: the compiler vectorises them.
void convert(const WavSpec& spec, const unsigned char* p, std::size_t count, float* out) {
    switch (spec.bits_per_sample) {
        case 8:
            // 8-bit PCM is stored unsigned around 128.
            for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(int{p[i]} - 128) * (1.0f / 128.0f);
            break;
        case 16:
            for (std::size_t i = 0; i < count; ++i) {
                const auto value = static_cast<std::int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
                out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
            }
            break;
        case 24:
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned char* q = p + 3 * i;
                // Sign-extend from bit 23 through the top byte.
                const std::uint32_t raw = q[0] | (q[1] << 8) | (static_cast<std::uint32_t>(q[2]) << 16);
                const std::int32_t value = static_cast<std::int32_t>(raw << 8) >> 8;
                out[i] = static_cast<float>(value) * (1.0f / 8388608.0f);
            }
            break;
        case 32:
            if (spec.format == WavSampleFormat::Float) {
                for (std::size_t i = 0; i < count; ++i) {
                    const std::uint32_t bits = le32(p + 4 * i);
                    std::memcpy(out + i, &bits, sizeof bits);
                }
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    // 2^31 as a float: the divisor stays positive at full width.
                    out[i] = static_cast<float>(static_cast<std::int32_t>(le32(p + 4 * i))) * (1.0f / 2147483648.0f);
                }
            }
            break;
        default:
            break;
    }
}

// The samples of a long recording take tens of megabytes that are written
// once, front to back: backed by 4 KiB pages, the first touch of each costs a
// page fault and those faults outweigh the decoding itself. Huge pages, where
// the system offers them on request, take that down by a factor of 512.
void advise_huge_pages(std::vector<float>& buffer) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t end = begin + buffer.capacity() * sizeof(float);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = end & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // a hint only
#else
    (void)buffer;
#endif
}

}  // namespace

WavReader::File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WavReader::File& WavReader::File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

WavReader::File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> WavReader::File::read(void* data, std::size_t size) {
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(data);
    while (done < size) {
        const ssize_t n = ::read(fd_, bytes + done, size - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("read error: {}", os_text(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path, MissingSamples missing) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("cannot open file: {}", os_text(errno)));
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("cannot read file status: {}", os_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);

    unsigned char riff[12];
    auto got = file.read(riff, sizeof riff);
    if (!got) return std::unexpected(got.error());
    // RF64 is the same layout with 64-bit sizes in a ds64 chunk, for data
    // past 4 GiB (a day of 16 kHz audio and more).
    const bool rf64 = *got == sizeof riff && std::memcmp(riff, "RF64", 4) == 0;
    if (*got < sizeof riff || (!rf64 && std::memcmp(riff, "RIFF", 4) != 0) || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::unexpected(std::string("not a RIFF/WAVE file"));
    }

    std::uint64_t position = sizeof riff;
    std::optional<WavSpec> spec;
    std::optional<std::uint64_t> ds64_data_size;
    std::uint64_t data_size = 0;
    // The next chunk starts at position, which must lie inside the file.
    const auto seek_to = [&](std::uint64_t at) -> std::expected<void, std::string> {
        if (at > file_size) return std::unexpected(std::string("no data chunk"));
        if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) {
            return std::unexpected(fmt::format("seek error: {}", os_text(errno)));
        }
        return {};
    };
    for (;;) {
        unsigned char header[8];
        got = file.read(header, sizeof header);
        if (!got) return std::unexpected(got.error());
        if (*got < sizeof header) return std::unexpected(std::string("no data chunk"));
        position += sizeof header;
        const std::uint32_t size = le32(header + 4);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            if (spec) return std::unexpected(std::string("more than one fmt chunk"));
            unsigned char body[kFmtBytesRead];
            const std::size_t wanted = std::min<std::size_t>(size, sizeof body);
            got = file.read(body, wanted);
            if (!got) return std::unexpected(got.error());
            if (*got < wanted) return std::unexpected(std::string("fmt chunk cut short"));
            auto parsed = parse_fmt(body, wanted);
            if (!parsed) return std::unexpected(parsed.error());
            spec = *parsed;
            position += wanted;
            // Skip the rest of the body and the pad byte of an odd size.
            const std::uint64_t rest = std::uint64_t{size} - wanted + (size & 1u);
            position += rest;
            if (auto moved = seek_to(position); !moved) return std::unexpected(std::move(moved.error()));
        } else if (rf64 && std::memcmp(header, "ds64", 4) == 0 && !ds64_data_size) {
            // RIFF size then data size, 64 bits each; the rest is skipped.
            unsigned char sizes[16];
            if (size < sizeof sizes) return std::unexpected(std::string("ds64 chunk too short"));
            got = file.read(sizes, sizeof sizes);
            if (!got) return std::unexpected(got.error());
            if (*got < sizeof sizes) return std::unexpected(std::string("ds64 chunk cut short"));
            ds64_data_size = std::uint64_t{le32(sizes + 8)} | (std::uint64_t{le32(sizes + 12)} << 32);
            position += std::uint64_t{size} + (size & 1u);
            if (auto moved = seek_to(position); !moved) return std::unexpected(std::move(moved.error()));
        } else if (std::memcmp(header, "data", 4) == 0) {
            if (!spec) return std::unexpected(std::string("data chunk before fmt chunk"));
            data_size = size;
            if (rf64 && size == 0xFFFFFFFFu) {
                if (!ds64_data_size) return std::unexpected(std::string("RF64 file without a ds64 chunk"));
                data_size = *ds64_data_size;
            }
            break;
        } else {
            position += std::uint64_t{size} + (size & 1u);
            if (auto moved = seek_to(position); !moved) return std::unexpected(std::move(moved.error()));
        }
    }

    WavReader reader(std::move(file), *spec, missing);
    reader.sample_bytes_ = spec->bits_per_sample / 8u;
    reader.announced_ = data_size / reader.sample_bytes_;
    const std::uint64_t present_bytes = std::min<std::uint64_t>(data_size, file_size - position);
    reader.present_ = present_bytes / reader.sample_bytes_;
    reader.remaining_ = reader.announced_;
    // A file already shorter than its header says fails before any sample
    // is read, not after all of them.
    if (reader.present_ < reader.announced_ && missing == MissingSamples::Fail) {
        return std::unexpected(reader.cut_short(reader.present_));
    }
    reader.block_.resize(std::min<std::uint64_t>(kReadBlock, std::max<std::uint64_t>(present_bytes, 1)));
    // Whole samples only: a block holds a multiple of the sample width.
    reader.block_samples_ = std::max<std::size_t>(reader.block_.size() / reader.sample_bytes_, 1);
    reader.block_.resize(reader.block_samples_ * reader.sample_bytes_);
    return reader;
}

std::string WavReader::cut_short(std::uint64_t whole) const {
    return fmt::format("file ends before sample {} of {} (truncated data chunk)", whole + 1, announced_);
}

std::expected<std::size_t, std::string> WavReader::read(std::span<float> out) {
    std::size_t done = 0;
    while (done < out.size() && remaining_ > 0) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({remaining_, block_samples_, out.size() - done}));
        auto got = file_.read(block_.data(), want * sample_bytes_);
        if (!got) return std::unexpected(got.error());
        const std::size_t whole = *got / sample_bytes_;
        convert(spec_, block_.data(), whole, out.data() + done);
        done += whole;
        read_ += whole;
        remaining_ -= whole;
        if (whole < want) {  // end of file
            if (missing_ == MissingSamples::Fail) return std::unexpected(cut_short(read_));
            remaining_ = 0;
        }
    }
    return done;
}

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path, MissingSamples missing) {
    auto reader = WavReader::open(path, missing);
    if (!reader) return std::unexpected(std::move(reader.error()));
    WavAudio audio;
    audio.spec = reader->spec();
    const auto total = static_cast<std::size_t>(reader->present());
    audio.samples.reserve(total);
    advise_huge_pages(audio.samples);
    // Grown a block at a time, so each block is written while it is in cache.
    constexpr std::size_t kGrowth = kReadBlock / sizeof(float);
    while (audio.samples.size() < total) {
        const std::size_t at = audio.samples.size();
        audio.samples.resize(std::min(total, at + kGrowth));
        auto got = reader->read(std::span<float>(audio.samples).subspan(at));
        if (!got) return std::unexpected(std::move(got.error()));
        audio.samples.resize(at + *got);
        if (*got == 0) break;
    }
    return audio;
}

}  // namespace harkwell
