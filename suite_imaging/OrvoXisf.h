#pragma once
// Monolithic XISF 1.0 files of the suite: sample formats and the writer.
#include <string>
#include <vector>

#include "OrvoTypes.h"
#include "OrvoXisfCodecs.h"

enum TXisfSample { xsUInt8, xsUInt16, xsUInt32, xsFloat32, xsFloat64 };

enum TXisfCodec { xcNone, xcZlib, xcLz4, xcLz4Hc };

struct TXisfWriteOptions {
  TXisfSample SampleFormat = xsFloat32;
  TXisfCodec Codec = xcNone;
  bool Shuffle = false;
  std::string BayerPattern;  // written as a 2 x 2 ColorFilterArray when not empty
};

TXisfWriteOptions DefaultXisfWriteOptions();

// Writes the planes (one per channel, each at least as large as the first;
// width and height are the first plane's) as one planar image: UInt16
// (rounded halves to even, clamped to 0..65535, NaN as 0) for xsUInt16,
// Float32 for every other format, in the planes' own unit. xsFloat32
// declares its samples to lie in 0..1 (bounds="0:1") although nothing is
// scaled. Keywords are "NAME=value" texts; texts without "=" are skipped.
// The file is written as FileName + ".tmp" and then renamed over FileName,
// so a failed write leaves an older file as it was. Raises EOrvoError: "no
// image planes", a smaller or empty plane, a data block of 2^31 bytes or
// more, or the file error.
void WriteXisf(const std::string& fileName, const std::vector<TDoubleImage>& planes, const TXisfWriteOptions& options,
               const std::vector<std::string>& keywords);
