// Fixed values of the Qwen3 speech model and of its model store. Every
// consumer reads them from here.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace speech::Qwen3TTSConstants {

inline constexpr int codecPAD = 2148;       // codec-side pad token
inline constexpr int codecBOS = 2149;       // codec-side begin-of-speech token
inline constexpr int codecEOS = 2150;       // end of speech; sampling it ends generation
inline constexpr int codecThink = 2154;     // first token of the codec prefix
inline constexpr int codecThinkBos = 2156;  // opens the language slot of the codec prefix
inline constexpr int codecThinkEos = 2157;  // closes the language slot
inline constexpr int textPAD = 151671;      // text-side pad token
inline constexpr int textBOS = 151672;      // text-side begin token
inline constexpr int textEOS = 151673;      // text-side end token, fed once after the text's last token
inline constexpr int codecVocabSize = 2048; // codes 0...2047 of each acoustic codebook
inline constexpr int sampleRate = 24000;    // Hz
inline constexpr int samplesPerFrame = 1920;  // 12.5 frames per second
inline constexpr int embedDim = 1024;
inline constexpr int cdCacheDim = 28672;
inline constexpr int cdMaxSeq = 256;
inline constexpr int mcdCacheDim = 5120;
inline constexpr int mcdMaxSeq = 64;
inline constexpr int sdCacheDim = 8192;
inline constexpr int sdMaxSeq = 256;
inline constexpr int sdHiddenDim = 1024;
inline constexpr int sdHiddenContextLen = 16;

// Repository whose tokenizer files are used when none are given locally.
inline constexpr std::string_view defaultTokenizerRepo = "Qwen/Qwen3-0.6B";
// The model repository on the hub.
inline constexpr std::string_view defaultModelRepo = "ferrulelabs/sonorant-coreml";
// The public model hub.
inline constexpr std::string_view publicEndpoint = "https://huggingface.co";
// Family folder inside the repository, and the default version folder.
inline constexpr std::string_view modelFamilyDir = "qwen3_tts";
inline constexpr std::string_view defaultVersionDir = "12hz-0.6b-customvoice";

// The hub address downloads use: $HF_ENDPOINT when it names one (the hub's
// own convention, also how tests point the engine at a local hub), else the
// public hub. A trailing "/" is dropped.
std::string defaultEndpoint();

// Codec ids never chosen for the first codebook: 2048...3071 except codecEOS.
const std::unordered_set<int>& suppressTokenIds();

// The model learnt never to end speech before this many frames: end of
// speech is suppressed too for the first samples of a chunk.
inline constexpr int minFrames = 2;

}  // namespace speech::Qwen3TTSConstants
