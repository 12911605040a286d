// Saving finished audio: WAV through libsndfile, M4A (AAC) through FFmpeg's
// libraries, durations through FFmpeg. Every file is written under a
// temporary name in its folder and renamed into place when complete.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/random.h>
#include <unistd.h>

#include <sndfile.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/Files.h"
#include "speech/components/TTSError.h"
#include "speech/engine/AudioOutput.h"

namespace speech {

// The result doubles as the file extension in saveAudio. Whatever is not wav maps to "m4a", so a
// further format would need its own branch.
std::string_view rawValue(AudioFileFormat format) { return format == AudioFileFormat::wav ? "wav" : "m4a"; }

// The match is exact and case-sensitive: "wav" is recognised, "WAV" gives nullopt.
std::optional<AudioFileFormat> audioFileFormat(std::string_view rawValue) {
  if (rawValue == "m4a") return AudioFileFormat::m4a;
  if (rawValue == "wav") return AudioFileFormat::wav;
  return std::nullopt;
}

namespace {

// In bits per second.
constexpr int m4aBitRate = 64000;

// The tags the MPEG-4 muxer writes as iTunes-style items.
const std::set<std::string>& metadataKeys() {
  // saveAudio rejects a key outside this set before it creates a folder or file.
  static const std::set<std::string> keys = {
      "title",   "artist",   "album",       "album_artist", "composer", "date",    "genre",
      "comment", "copyright", "grouping",   "lyrics",       "description", "synopsis", "keywords",
      "show",    "network",  "episode_id", "track",        "disc",     "encoder"};
  return keys;
}

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  // Fills in a generic text even for a code it does not know, so the result is usable either way.
  av_strerror(code, text, sizeof text);
  return text;
}

[[noreturn]] void fail(const std::string& what, int code) { throw AudioFileError(what + ": " + avError(code)); }

// Random UUID in its upper-case text form.
std::string uuidText() {
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, hence the
    // loop that continues at `filled`.
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw AudioFileError(std::string("getrandom failed: ") + strerror(errno));
    filled += size_t(got);
  }
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xAB becomes 0x4B, and a
  // byte 8 of 0xFF becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 dashes and the terminating zero.
  char text[37];
  snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
           bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
           bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

bool isUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Lower-case digits are refused because uuidText writes upper case, which narrows the match to
    // names made here. islower runs just after isxdigit has accepted the character, so it sees
    // plain ASCII.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])) || std::islower(text[i]))
      return false;
  }
  return true;
}

// The temporary name of a WAV export of `baseName`.
std::string wavTemporaryName(const std::string& baseName) { return "." + baseName + "." + uuidText() + ".wav"; }

// Whether `name` is a WAV temporary ("." + base name + "." + UUID + ".wav"),
// of `baseName` when one is given.
bool isWavTemporaryName(std::string_view name, const std::string& baseName) {
  constexpr size_t uuidAndExtension = 1 + 36 + 4;  // ".UUID.wav"
  // The shortest match has 43 characters: the leading dot, one character of base name and the 41
  // of the tail.
  if (name.size() < 2 + uuidAndExtension || name.front() != '.' || !name.ends_with(".wav")) return false;
  // Measured from the end, so base names that contain dots work. ".speech.UUID.wav" has 1 + 6 + 41
  // = 48 characters, and the base is the 48 - 1 - 41 = 6 after the first dot.
  std::string_view tail = name.substr(name.size() - uuidAndExtension);
  if (tail.front() != '.' || !isUuidText(tail.substr(1, 36))) return false;
  std::string_view base = name.substr(1, name.size() - 1 - uuidAndExtension);
  return !base.empty() && (baseName.empty() || base == baseName);
}

// Removes the file at `path` unless it was handed on.
struct TemporaryFile {
  std::string path;
  bool kept = false;
  // Also runs while an exception unwinds, so a failed export leaves no partial file behind. The
  // result of unlink is ignored, as the file may never have been created.
  ~TemporaryFile() {
    if (!kept) unlink(path.c_str());
  }
  void moveTo(const std::string& target) {
    // Within one file system, rename replaces an existing target atomically: readers see the old
    // file or the complete new one. `kept` is set after success, so a failed rename still removes
    // the temporary.
    if (rename(path.c_str(), target.c_str()) != 0)
      throw AudioFileError("Could not move the audio file into place at " + target + ": " + strerror(errno));
    kept = true;
  }
};

// Stores the samples as mono 32-bit floats, without scaling or clipping them here.
void writeWAV(const std::vector<float>& buffer, const std::string& location, int sampleRate) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(location.c_str(), SFM_WRITE, &info);
  if (!file) throw AudioFileError(std::string("Could not create ") + location + ": " + sf_strerror(nullptr));
  sf_count_t written = sf_writef_float(file, buffer.data(), sf_count_t(buffer.size()));
  // The error text is fetched while the handle is still open, and the throw waits until after
  // sf_close so that the handle is not leaked.
  std::string error = written == sf_count_t(buffer.size()) ? "" : sf_strerror(file);
  int closed = sf_close(file);
  if (!error.empty()) throw AudioFileError("Could not write " + location + ": " + error);
  // Closing can still write to the file, so its failure counts as a failed export even when the
  // samples were accepted.
  if (closed != 0) throw AudioFileError("Could not write " + location + ": " + sf_error_number(closed));
}

// Encodes AAC into an MPEG-4 audio file with the given metadata.
void writeM4A(const std::vector<float>& buffer, const std::string& location, int sampleRate,
              const std::vector<MetadataItem>& metadata) {
  // This setting is global to FFmpeg in the process, not local to this export.
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  // "ipod" is FFmpeg's muxer name for M4A files. Naming it means the format does not depend on the
  // extension of `location`.
  int status = avformat_alloc_output_context2(&format, nullptr, "ipod", location.c_str());
  if (status < 0 || !format) fail("Could not set up an M4A file", status);
  AVCodecContext* encoder = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Serves both the failure and the success path. The free functions accept null pointers, so it
  // works from whichever step failed. The I/O context is closed before the format context that
  // points to it is freed.
  auto cleanUp = [&] {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    if (format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
  };
  try {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) throw AudioFileError("No AAC encoder available");
    AVStream* stream = avformat_new_stream(format, nullptr);
    encoder = avcodec_alloc_context3(codec);
    if (!stream || !encoder) throw AudioFileError("Out of memory setting up the AAC encoder");
    // Planar float with one channel is a single plane in data[0], so the samples can be copied in
    // without conversion.
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->sample_rate = sampleRate;
    av_channel_layout_default(&encoder->ch_layout, 1);
    encoder->bit_rate = m4aBitRate;
    // One tick is one sample, which lets a frame's timestamp be its sample index.
    encoder->time_base = AVRational{1, sampleRate};
    // Has to be set before avcodec_open2. MPEG-4 keeps the codec configuration in the file header
    // instead of in the packets.
    if (format->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((status = avcodec_open2(encoder, codec, nullptr)) < 0)
      fail("Could not open the AAC encoder at " + std::to_string(sampleRate) + " Hz", status);
    // Must follow avcodec_open2, because opening the encoder produces the configuration data and
    // frame size copied here.
    if ((status = avcodec_parameters_from_context(stream->codecpar, encoder)) < 0)
      fail("Could not set up the audio stream", status);
    // Just a request: avformat_write_header may choose another time base, which is why drain
    // rescales the timestamps.
    stream->time_base = encoder->time_base;
    // The tags have to be in place before the muxer writes the file's metadata.
    for (const auto& item : metadata) av_dict_set(&format->metadata, item.key.c_str(), item.value.c_str(), 0);

    if ((status = avio_open(&format->pb, location.c_str(), AVIO_FLAG_WRITE)) < 0)
      fail("Could not create " + location, status);
    if ((status = avformat_write_header(format, nullptr)) < 0) fail("Could not write " + location, status);

    frame = av_frame_alloc();
    packet = av_packet_alloc();
    if (!frame || !packet) throw AudioFileError("Out of memory encoding AAC");
    auto drain = [&] {
      for (;;) {
        int received = avcodec_receive_packet(encoder, packet);
        // EAGAIN means the encoder wants more input, and EOF that it has been flushed completely;
        // both are normal ends of a drain.
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return;
        if (received < 0) fail("AAC encoding failed", received);
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // Takes over the packet's reference and leaves it blank, so the same packet can be used
        // for the next receive.
        int written = av_interleaved_write_frame(format, packet);
        if (written < 0) fail("Could not write " + location, written);
      }
    };
    // An encoder that reports no fixed frame size gets 1024. At 1024, a buffer of 2500 samples is
    // sent as 1024, 1024 and 452, with timestamps 0, 1024 and 2048.
    const size_t frameSize = size_t(encoder->frame_size > 0 ? encoder->frame_size : 1024);
    for (size_t at = 0; at < buffer.size(); at += frameSize) {
      const size_t count = std::min(frameSize, buffer.size() - at);
      // Releases the previous buffer, which the encoder may still reference, and resets the
      // frame's fields. That is why they are set again on each pass before av_frame_get_buffer,
      // which sizes the new buffer from them.
      av_frame_unref(frame);
      frame->nb_samples = int(count);
      frame->format = encoder->sample_fmt;
      frame->sample_rate = sampleRate;
      if ((status = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout)) < 0)
        fail("AAC encoding failed", status);
      if ((status = av_frame_get_buffer(frame, 0)) < 0) fail("AAC encoding failed", status);
      std::memcpy(frame->data[0], buffer.data() + at, count * sizeof(float));
      frame->pts = int64_t(at);
      if ((status = avcodec_send_frame(encoder, frame)) < 0) fail("AAC encoding failed", status);
      drain();
    }
    // A null frame starts the flush. Without it and the drain that follows, the samples still held
    // inside the encoder would be missing from the end of the file.
    if ((status = avcodec_send_frame(encoder, nullptr)) < 0) fail("AAC encoding failed", status);
    drain();
    // Completes the file's index, so it needs the output still open and the last packets already
    // written.
    if ((status = av_write_trailer(format)) < 0) fail("Could not finish " + location, status);
    // Closed here rather than in cleanUp so that a late write error is reported before the file is
    // moved into place. avio_closep nulls the pointer, and cleanUp then skips it.
    if ((status = avio_closep(&format->pb)) < 0) fail("Could not finish " + location, status);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

// "speech.WAV" -> ("speech", "wav"); "notes" -> ("notes", ""); ".rc" -> (".rc", "").
std::pair<std::string, std::string> baseNameAndExtension(const std::string& filename) {
  std::string name = base::lastComponent(filename);
  size_t dot = name.rfind('.');
  // A dot at the very start or end does not separate an extension: "notes." stays ("notes.", "").
  // The last dot decides otherwise, so "a.b.WAV" gives ("a.b", "wav").
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, ""};
  std::string extension = name.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return {name.substr(0, dot), extension};
}

}  // namespace

// Checks the arguments first, then writes to a temporary in the destination folder and renames it,
// returning the final path. Rejected arguments raise TTSError before the disk is touched; file and
// encoding failures in this file's helpers raise AudioFileError.
std::string AudioOutput::saveAudio(const std::vector<float>& samples, const std::string& toFolder,
                                   const std::string& filename, int sampleRate,
                                   std::optional<AudioFileFormat> format, const MetadataProvider& metadataProvider) {
  if (samples.empty()) throw TTSError::audioOutputFailed("No audio samples to export");
  auto [baseName, extension] = baseNameAndExtension(filename);
  // An explicit format wins over the extension. Without one, "speech.wav" becomes a WAV, while
  // "speech.mp3" and "speech" both end up as speech.m4a, since the original extension is dropped.
  const AudioFileFormat chosen = format ? resolve(*format) : extension == "wav" ? AudioFileFormat::wav
                                                                                 : AudioFileFormat::m4a;
  if (baseName.empty() || baseName == "." || baseName == "..")
    throw TTSError::audioOutputFailed("Invalid file name \"" + filename + "\"");
  const std::string target = base::joinPath(toFolder, baseName + "." + std::string(rawValue(chosen)));

  // The sample buffer: a positive rate and a count that fits in 32 bits.
  if (sampleRate <= 0)
    throw TTSError::audioOutputFailed("Failed to create PCM format for sampleRate " + std::to_string(sampleRate));
  // The count is in samples, not bytes.
  if (samples.size() > std::numeric_limits<uint32_t>::max())
    throw TTSError::audioOutputFailed("Failed to create PCM buffer");
  std::vector<MetadataItem> metadata;
  // The provider is not called for WAV, whose writer takes no metadata.
  if (chosen == AudioFileFormat::m4a && metadataProvider) {
    metadata = metadataProvider();
    for (const auto& item : metadata)
      if (!metadataKeys().count(item.key))
        throw TTSError::audioOutputFailed("Unsupported metadata key \"" + item.key + "\"");
  }

  std::string error;
  if (!base::makeFolders(toFolder, 0755, &error)) throw AudioFileError(error);

  if (chosen == AudioFileFormat::wav) {
    // Sharing the target's folder keeps the rename from crossing file systems, where it would
    // fail. The name follows the pattern removeUnfinishedWavs looks for, so a temporary left by a
    // killed process can be found later.
    TemporaryFile temporary{base::joinPath(toFolder, wavTemporaryName(baseName))};
    writeWAV(samples, temporary.path, sampleRate);
    temporary.moveTo(target);
  } else {
    // This name has no leading dot and no base name, and removeUnfinishedWavs does not match it.
    TemporaryFile temporary{base::joinPath(toFolder, uuidText() + ".m4a")};
    writeM4A(samples, temporary.path, sampleRate, metadata);
    temporary.moveTo(target);
  }
  return target;
}

// An empty filename matches temporaries of any base name; otherwise the extension is dropped, so
// "speech.wav" and "speech" select the same files. Do not call it while a matching WAV export is
// running: its temporary would match too, and the final rename would then fail.
void AudioOutput::removeUnfinishedWavs(const std::string& folder, const std::string& filename) {
  const std::string baseName = filename.empty() ? std::string() : baseNameAndExtension(filename).first;
  DIR* listing = opendir(folder.c_str());
  // A folder that cannot be opened, such as one not created yet, counts as having nothing to
  // remove.
  if (!listing) return;
  while (const dirent* entry = readdir(listing))
    if (isWavTemporaryName(entry->d_name, baseName)) unlinkat(dirfd(listing), entry->d_name, 0);
  closedir(listing);
}

// Returns seconds, preferring the audio stream's own length over the container's, and throws when
// neither is known and positive.
double AudioOutput::duration(const std::string& location) {
  av_log_set_level(AV_LOG_ERROR);
  AVFormatContext* format = nullptr;
  int status = avformat_open_input(&format, location.c_str(), nullptr, nullptr);
  if (status < 0) fail("Could not open " + location, status);
  // Declared after the open has succeeded, because avformat_open_input frees the context itself on
  // failure. From here on it closes the input on return and on throw.
  struct Closer {
    AVFormatContext** format;
    ~Closer() { avformat_close_input(format); }
  } closer{&format};
  if ((status = avformat_find_stream_info(format, nullptr)) < 0) fail("Could not read " + location, status);
  int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) throw AudioFileError("No audio in " + location);
  const AVStream* stream = format->streams[index];
  // Stream durations count ticks of the stream's time base: 48000 ticks of 1/24000 s are 2
  // seconds.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
    return double(stream->duration) * av_q2d(stream->time_base);
  // The container's duration is in AV_TIME_BASE units, a million per second, so 2500000 gives 2.5
  // seconds.
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) return double(format->duration) / AV_TIME_BASE;
  throw AudioFileError("Could not read the duration of " + location);
}

}  // namespace speech
