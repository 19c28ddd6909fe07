/*
 * Turns raw captured bytes into float samples and measures their pitch and level; the functions
 * share no state.
 */
#include "testing/signal_analysis.h"

#include <cmath>
#include <cstring>

namespace earpipe::testing {

std::vector<float> samplesFromBytes(const std::string& bytes) {
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double zeroCrossingFrequency(const std::vector<float>& samples, double sampleRate) {
  // Time between the first and the last rising crossing, interpolated between samples.
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // Samples -1 then 3 at i = 1 give 0 + -1 / (-1 - 3) = 0.25. The divisor cannot be zero,
      // since only the earlier sample is negative.
      const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2 || last <= first) return 0;
  // Three crossings at 0.5, 10.5 and 20.5 span two periods: at 1000 Hz, 2 * 1000 / 20 = 100 Hz.
  return static_cast<double>(crossings - 1) * sampleRate / (last - first);
}

double rootMeanSquare(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const float sample : samples) sum += static_cast<double>(sample) * sample;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

}  // namespace earpipe::testing
