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

// The first image of a monolithic XISF 1.0 file.
struct TXisfImage {
  std::vector<TDoubleImage> Planes;  // one per channel, values as stored (not scaled)
  int Width = 0;
  int Height = 0;
  int ChannelCount = 0;
  TXisfSample SampleFormat = xsUInt8;
  std::string ColorSpace;
  std::string BayerPattern;           // upper case; empty when the file names none
  std::vector<std::string> Keywords;  // "NAME=value", names upper case, in document order
  std::string Compression;            // the compression attribute as read; empty when uncompressed
  double SaturationLevel = 0.0;       // 0: a floating image without a stated range
};

// True when the file exists and begins with the XISF 1.0 signature.
bool IsXisfFile(const std::string& fileName);
// Everything but the planes. False with the reason in Error.
bool LoadXisfHeader(const std::string& fileName, TXisfImage& image, std::string& error);
// The whole image. False with the reason in Error; a failure outside the
// format's checks (opening, reading, memory) reads "<name>: <message>".
bool LoadXisf(const std::string& fileName, TXisfImage& image, std::string& error);
// The value of the first keyword named Name (ignoring case); empty when none.
std::string XisfKeyword(const TXisfImage& image, const std::string& name);
