// Small measurements on captured samples.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace earpipe::testing {

// Native-endian float samples from raw bytes (a trailing partial sample is dropped).
std::vector<float> samplesFromBytes(const std::string& bytes);

// Frequency of a periodic signal from its rising zero crossings, in Hz.
double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate);

// Root mean square level.
double rootMeanSquare(const std::vector<float>& samples);

}  // namespace earpipe::testing
