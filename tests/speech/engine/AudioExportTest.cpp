/*
 * Saves generated tones through AudioOutput and inspects the resulting files with independent
 * readers: soxi for WAV, FFmpeg's demuxer and decoder for M4A. Every test works in its own
 * temporary folder and several list its contents, so leftover or misnamed files are caught along
 * with wrong audio. WAV data is compared bit for bit, while AAC is lossy and is judged by
 * duration, bit rate and error energy. The remaining tests check that bad requests throw a telling
 * message and leave nothing behind.
 */
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "base/Files.h"
#include "speech/components/TTSError.h"
#include "speech/engine/AudioOutput.h"
#include "tests/support/TempFolder.h"

namespace {

using speech::AudioFileFormat;
using speech::AudioOutput;
using test_support::TempFolder;

// The sine is always computed for 24000 samples per second, so 2400 samples make 0.1 s at that
// rate.
std::vector<float> tone(size_t count, double hertz = 440, float amplitude = 0.5f) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; i++) samples[i] = amplitude * float(std::sin(2 * M_PI * hertz * double(i) / 24000));
  return samples;
}

// Returns standard output without its trailing newlines. The exit status is dropped and a failed
// popen gives an empty string, so callers judge by the text alone.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, so the names are sorted to make comparisons with a list
  // repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// What FFmpeg's demuxer and decoder find in an M4A file.
struct M4A {
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  int64_t bitRate = 0;
  std::map<std::string, std::string> metadata;
  std::vector<float> samples;
};

// If the file can't be opened, the result keeps its defaults; the empty codec name then fails the
// callers' comparison with "aac".
M4A readM4A(const std::string& path) {
  M4A file;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return file;
  avformat_find_stream_info(format, nullptr);
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
  // back continues after it, so the loop walks the whole dictionary.
  const AVDictionaryEntry* tag = nullptr;
  while ((tag = av_dict_get(format->metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) file.metadata[tag->key] = tag->value;
  int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  const AVCodecParameters* parameters = format->streams[index]->codecpar;
  file.codec = avcodec_get_name(parameters->codec_id);
  file.sampleRate = parameters->sample_rate;
  file.channels = parameters->ch_layout.nb_channels;
  file.bitRate = parameters->bit_rate;
  const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(decoder, parameters);
  avcodec_open2(decoder, codec, nullptr);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // One packet may yield no frame or several, so this takes frames until the decoder has none
  // ready. It keeps the first plane, which is the whole sound for a mono file.
  auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      const float* data = reinterpret_cast<const float*>(frame->data[0]);  // planar float
      file.samples.insert(file.samples.end(), data, data + frame->nb_samples);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == index && avcodec_send_packet(decoder, packet) == 0) receive();
    // av_read_frame hands over a new reference each time, which has to be released even for
    // packets of other streams.
    av_packet_unref(packet);
  }
  // A null packet tells the decoder that the input has ended; without it, frames it still holds
  // back would be missing from the end of the samples.
  avcodec_send_packet(decoder, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  return file;
}

TEST(AudioExport, NoSamplesFailsAndCreatesNothing) {
  TempFolder temp;
  try {
    AudioOutput::saveAudio({}, temp / "new", "speech.wav", 24000);
    FAIL() << "saved";
  } catch (const speech::TTSError& error) {
    EXPECT_STREQ(error.what(), "Audio output failed: No audio samples to export");
  }
  // The target folder must not exist either, so the check for samples has to come before the
  // folder is created.
  EXPECT_FALSE(base::fileExists(temp / "new"));
}

TEST(AudioExport, TheFormatFollowsTheArgumentOrTheExtension) {
  struct Case {
    std::string filename;
    std::optional<AudioFileFormat> format;
    std::string written;
  };
  // The extension is matched without regard to case and written in lower case; an unknown or
  // absent one means M4A. An explicit format wins over the name, and just the last extension is
  // replaced, so "take.2.wav" becomes "take.2.m4a".
  const Case cases[] = {
      {"speech.WAV", std::nullopt, "speech.wav"},
      {"speech.mp3", std::nullopt, "speech.m4a"},
      {"speech", std::nullopt, "speech.m4a"},
      {"x.m4a", AudioFileFormat::wav, "x.wav"},
      {"take.2.wav", AudioFileFormat::m4a, "take.2.m4a"},
      {"elsewhere/name.wav", std::nullopt, "name.wav"},  // only the last component counts
  };
  for (const auto& c : cases) {
    TempFolder temp;
    // Neither "a" nor "a/b" exists yet, so saving has to create both levels.
    const std::string folder = temp / "a/b";
    std::string path = AudioOutput::saveAudio(tone(2400), folder, c.filename, 24000, c.format);
    EXPECT_EQ(path, folder + "/" + c.written);
    EXPECT_EQ(entries(folder), std::vector<std::string>{c.written}) << "no temporary file remains";
    const bool wav = c.written.ends_with(".wav");
    // soxi prints nothing on standard output for a file it can't read, hence the empty answer
    // expected for M4A.
    EXPECT_EQ(run("soxi -t '" + path + "' 2>/dev/null"), wav ? "wav" : "") << c.filename;
    if (!wav) {
      EXPECT_EQ(readM4A(path).codec, "aac") << c.filename;
    }
  }
}

// soxi (from sox) reads the WAV file independently of the writer.
TEST(AudioExport, WavIsMono32BitFloatAndKeepsTheSamples) {
  TempFolder temp;
  auto samples = tone(24000, 300, 0.8f);
  samples[5] = -1.0f;
  // This value needs more precision than 16-bit samples offer, so a detour through integers would
  // change it.
  samples[6] = 0.123456789f;
  std::string path = AudioOutput::saveAudio(samples, temp.path(), "one-second.wav", 24000);
  EXPECT_EQ(run("soxi -r '" + path + "' 2>/dev/null"), "24000");
  EXPECT_EQ(run("soxi -c '" + path + "' 2>/dev/null"), "1");
  EXPECT_EQ(run("soxi -b '" + path + "' 2>/dev/null"), "32");
  EXPECT_EQ(run("soxi -e '" + path + "' 2>/dev/null"), "Floating Point PCM");
  EXPECT_EQ(run("soxi -s '" + path + "' 2>/dev/null"), "24000");
  EXPECT_DOUBLE_EQ(AudioOutput::duration(path), 1.0);

  // The data chunk holds the samples bit for bit, little-endian.
  auto bytes = base::readFile(path).value_or("");
  // The chunk is a 4-byte id, a 4-byte size and then the samples, hence the offsets 4 and 8. The
  // size must be 24000 x 4 = 96000 bytes.
  size_t data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  uint32_t size = 0;
  std::memcpy(&size, bytes.data() + data + 4, 4);
  ASSERT_EQ(size, samples.size() * sizeof(float));
  EXPECT_EQ(std::memcmp(bytes.data() + data + 8, samples.data(), size), 0);
}

TEST(AudioExport, SavingOverAFileReplacesIt) {
  TempFolder temp;
  AudioOutput::saveAudio(tone(24000), temp.path(), "same.wav", 24000);
  std::string path = AudioOutput::saveAudio(tone(12000), temp.path(), "same.wav", 24000);
  // 12000 samples last 0.5 s; appending to the first file would give 1.5 s.
  EXPECT_DOUBLE_EQ(AudioOutput::duration(path), 0.5);
  AudioOutput::saveAudio(tone(48000), temp.path(), "same", 24000);
  path = AudioOutput::saveAudio(tone(6000), temp.path(), "same", 24000);
  // AAC packs 1024 samples to a frame, so 6000 samples need six frames. A duration counted in
  // whole frames would be 6144 / 24000 = 0.256 s and miss the tolerance.
  EXPECT_NEAR(AudioOutput::duration(path), 0.25, 0.001);
  EXPECT_EQ(entries(temp.path()), (std::vector<std::string>{"same.m4a", "same.wav"}));
}

TEST(AudioExport, M4AIsAacAt64KbitWithTheCallersMetadata) {
  TempFolder temp;
  const auto samples = tone(48000, 440, 0.5f);
  std::string path = AudioOutput::saveAudio(samples, temp.path(), "greeting", 24000, std::nullopt, [] {
    return std::vector<speech::MetadataItem>{
        {"title", "Günaydın"}, {"artist", "Tarnwell"}, {"album", "Tests"}, {"comment", "two seconds"}};
  });
  EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"greeting.m4a"});
  M4A file = readM4A(path);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_EQ(file.sampleRate, 24000);
  EXPECT_EQ(file.channels, 1);
  EXPECT_NEAR(double(file.bitRate), 64000, 16000);
  EXPECT_EQ(file.metadata["title"], "Günaydın");
  EXPECT_EQ(file.metadata["artist"], "Tarnwell");
  EXPECT_EQ(file.metadata["album"], "Tests");
  EXPECT_EQ(file.metadata["comment"], "two seconds");
  EXPECT_NEAR(AudioOutput::duration(path), 2.0, 0.001);

  // The decoded sound is the tone (lossy, so compared by its error energy).
  ASSERT_GE(file.samples.size(), samples.size());
  double signal = 0, error = 0;
  // Leaves out 2048 samples, two AAC frames, at each end. Samples are compared at equal indices,
  // so the encoder's lead-in must already be trimmed: at 440 Hz a shift of one sample alone gives
  // a ratio of about 0.013, above the limit.
  for (size_t i = 2048; i < samples.size() - 2048; i++) {
    signal += double(samples[i]) * samples[i];
    error += double(samples[i] - file.samples[i]) * (samples[i] - file.samples[i]);
  }
  EXPECT_LT(error / signal, 0.01);
}

TEST(AudioExport, BadRequestsAreRefusedWithoutLeavingFiles) {
  TempFolder temp;
  // Passes when the call throws a std::exception whose message contains the text. ADD_FAILURE
  // records a missing exception without ending the test, so the remaining requests are still
  // tried.
  auto expectFailure = [&](const std::function<void()>& save, const std::string& text) {
    try {
      save();
      ADD_FAILURE() << "saved: " << text;
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(text), std::string::npos) << error.what();
    }
  };
  expectFailure([&] { AudioOutput::saveAudio(tone(100), temp.path(), "x.wav", 0); },
                "Audio output failed: Failed to create PCM format for sampleRate 0");
  expectFailure(
      [&] {
        AudioOutput::saveAudio(tone(100), temp.path(), "x", 24000, std::nullopt,
                               [] { return std::vector<speech::MetadataItem>{{"rating", "5"}}; });
      },
      "Unsupported metadata key \"rating\"");
  // 12345 is not among the sample rates AAC defines, so the failure comes from setting up the
  // encoder.
  expectFailure([&] { AudioOutput::saveAudio(tone(100), temp.path(), "x", 12345); }, "AAC encoder");
  temp.write("file", "not a folder");
  // A plain file stands where the folder should be, and the message has to name it.
  expectFailure([&] { AudioOutput::saveAudio(tone(100), temp / "file", "x.wav", 24000); }, "file");
  // All the requests above used this folder, so one listing shows that none of them left a partial
  // file.
  EXPECT_EQ(entries(temp.path()), std::vector<std::string>{"file"});
}

TEST(AudioExport, DurationOfSomethingThatIsNotAudioFails) {
  TempFolder temp;
  // The name ends in .wav but the content is text, so the extension alone must not be enough; a
  // missing file gives the same error type.
  temp.write("notes.wav", "these are not samples");
  EXPECT_THROW(AudioOutput::duration(temp / "notes.wav"), speech::AudioFileError);
  EXPECT_THROW(AudioOutput::duration(temp / "missing.m4a"), speech::AudioFileError);
}

}  // namespace
