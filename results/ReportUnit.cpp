#include "ReportUnit.h"

#include <algorithm>
#include <cstdlib>

#include "OrvoText.h"

void WrapProvenanceLines(std::vector<std::string>& lines, int limit) {
  // Each break consumes more than limit / 2 characters and adds four, so a
  // limit of 8 or more always ends.
  const std::size_t lim = static_cast<std::size_t>(std::max(limit, 8));
  const std::vector<std::string> source = std::move(lines);
  lines.clear();
  for (const std::string& original : source) {
    std::string line = StringReplaceAll(original, "\t", "  ");
    while (line.size() > lim) {
      std::size_t c = lim;
      while (c > lim / 2 && line[c - 1] != ' ') --c;
      if (c <= lim / 2) c = lim;
      lines.push_back(line.substr(0, c));
      std::size_t rest = c;
      while (rest < line.size() && static_cast<unsigned char>(line[rest]) <= ' ') ++rest;
      line = "    " + line.substr(rest);
    }
    lines.push_back(line);
  }
}

bool IsModeIncluded(const TWavefrontResult& result, int n, int m) {
  return std::any_of(result.Zernikes.begin(), result.Zernikes.end(), [&](const TZernikeCoefficient& z) {
    return z.N == n && std::abs(z.M) == m && z.Included;
  });
}

std::int32_t IncludedModeCount(const TWavefrontResult& result) {
  return static_cast<std::int32_t>(std::count_if(result.Zernikes.begin(), result.Zernikes.end(),
                                                 [](const TZernikeCoefficient& z) { return z.Included; }));
}
