/*
 * Checks how header cards and exposure times are read from FITS, XISF, PNG and camera RAW files.
 * The tests write small files into a temporary directory, read them back and compare with exact
 * lists or numbers. An exposure that cannot be found comes back as 0, while the card reader
 * returns false. The RAW test replaces the process-wide LibRaw search list and so restores the
 * default at its end.
 */
#include <gtest/gtest.h>

#include "FakeLibraries.h"
#include "FitsFixtures.h"
#include "OrvoImageLoad.h"
#include "OrvoRaw.h"
#include "OrvoXisf.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

namespace {

class OrvoImageCards : public ::testing::Test {
 protected:
  TTempDir dir_;
  TStringArray cards_;

  // Writes cards.fits anew on each call, so a returned path shows the latest cards only.
  std::string Fits(const std::vector<std::string>& cards, bool withEnd = true) {
    std::vector<std::string> all = {FitsCard("SIMPLE", "T"), FitsCard("BITPIX", "16"), FitsCard("NAXIS", "0")};
    all.insert(all.end(), cards.begin(), cards.end());
    if (withEnd) all.push_back("END");
    const std::string path = dir_.File("cards.fits");
    WriteWholeFile(path, FitsCards(all));
    return path;
  }
};

TEST_F(OrvoImageCards, FitsExposureTimes) {
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("EXPTIME", "0"), FitsCard("EXPOSURE", "120")})), 120);
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("EXPTIME", "30.5 / seconds")})), 30.5);
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("EXPTIME", "-1"), FitsCard("EXPOSURE", "2.5")})), 2.5);
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("EXPTIME", "'abc'")})), 0);
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("OBJECT", "'M 42'")})), 0);
  EXPECT_EQ(OrvoImageExposures(Fits({FitsCard("EXPTIME", "30")}, false)), 0);  // no END
  EXPECT_EQ(OrvoImageExposures(dir_.File("missing.fits")), 0);
}

TEST_F(OrvoImageCards, FitsCardLines) {
  // A value needs a name, '=' in column 9 and a blank after it. NOBLANK has '1' after the sign,
  // NOVALUE has the sign in column 8, and the card after it has a blank name, so none of the three
  // gives a line.
  const std::string path = Fits({FitsCard("OBJECT", "'O''Neil field' / target"), FitsCard("FILTER", "'L       '"),
                                 "COMMENT   not a value", "HISTORY written by a test", "NOBLANK =1", "NOVALUE=  12",
                                 "        = 'no name'", FitsCard("EMPTY", "''"), FitsCard("GAIN", "  139 ")});
  ASSERT_TRUE(OrvoReadFitsCards(path, cards_));
  EXPECT_EQ(cards_, (TStringArray{"SIMPLE=T", "BITPIX=16", "NAXIS=0", "OBJECT=O'Neil field", "FILTER=L", "EMPTY=",
                                  "GAIN=139"}));
  EXPECT_EQ(OrvoCardValue(cards_, "object"), "O'Neil field");
  EXPECT_EQ(OrvoCardNumber(" 12.5 "), 12.5);
  EXPECT_EQ(OrvoCardNumber("12,5"), 0);
  EXPECT_EQ(OrvoCardNumber("x"), 0);

  // A header that ends before END: false, the cards read so far kept.
  ASSERT_FALSE(OrvoReadFitsCards(Fits({FitsCard("EXPTIME", "30")}, false), cards_));
  EXPECT_EQ(cards_, (TStringArray{"SIMPLE=T", "BITPIX=16", "NAXIS=0", "EXPTIME=30"}));
  // Both cards lie in the first 160 bytes, but a cut at 2000 leaves the 2880-byte block
  // incomplete: the read fails and the old list is emptied.
  WriteWholeFile(dir_.File("cut.fits"), FitsCards({FitsCard("SIMPLE", "T"), "END"}).substr(0, 2000));
  cards_ = {"old"};
  EXPECT_FALSE(OrvoReadFitsCards(dir_.File("cut.fits"), cards_));
  EXPECT_TRUE(cards_.empty());
  EXPECT_FALSE(OrvoReadFitsCards(dir_.File("missing.fits"), cards_));
}

TEST_F(OrvoImageCards, XisfCardLines) {
  std::vector<TDoubleImage> planes(3, TDoubleImage(6, 4, 1.0));
  const std::string path = dir_.File("colour.xisf");
  // The real size wins over NAXIS1=999. The later exptime=1 is dropped because names are compared
  // without case and the first one stays.
  WriteXisf(path, planes, DefaultXisfWriteOptions(), {"NAXIS1=999", "EXPTIME=45", "OBJECT=M 42", "exptime=1"});
  ASSERT_TRUE(OrvoReadFitsCards(path, cards_));
  EXPECT_EQ(cards_, (TStringArray{"NAXIS1=6", "NAXIS2=4", "NAXIS3=3", "EXPTIME=45", "OBJECT=M 42"}));
  EXPECT_EQ(OrvoImageExposures(path), 45);

  TXisfWriteOptions options = DefaultXisfWriteOptions();
  options.BayerPattern = "GRBG";
  WriteXisf(path, {planes[0]}, options, {});
  ASSERT_TRUE(OrvoReadFitsCards(path, cards_));
  EXPECT_EQ(cards_, (TStringArray{"NAXIS1=6", "NAXIS2=4", "BAYERPAT=GRBG"}));
  // Here the keyword wins over the pattern in the options, the reverse of NAXIS1 above.
  WriteXisf(path, {planes[0]}, options, {"BAYERPAT=RGGB"});
  ASSERT_TRUE(OrvoReadFitsCards(path, cards_));
  EXPECT_EQ(cards_, (TStringArray{"NAXIS1=6", "NAXIS2=4", "BAYERPAT=RGGB"}));

  std::string bad = ReadWholeFile(path);
  // The XML header starts at byte 16, so this stray '<' makes it malformed.
  bad[20] = '<';
  WriteWholeFile(path, bad);
  EXPECT_FALSE(OrvoReadFitsCards(path, cards_));
}

TEST_F(OrvoImageCards, OtherFilesGiveNothing) {
  const std::string png = dir_.File("image.png");
  TRasterFixture f;
  f.Width = f.Height = 32;
  f.Samples.assign(32 * 32, 100);
  ASSERT_TRUE(WritePngFixture(png, f));
  EXPECT_FALSE(OrvoReadFitsCards(png, cards_));
  EXPECT_EQ(OrvoImageExposures(png), 0);
}

TEST_F(OrvoImageCards, CameraRawExposures) {
  const std::string raw = dir_.File("IMG_0001.CR2");
  WriteWholeFile(raw, "FAKERAW");
  OrvoRawResetForTesting({FAKE_LIBRAW_OK});
  EXPECT_FLOAT_EQ(static_cast<float>(OrvoImageExposures(raw)), 0.005f);
  // With no library to load, OrvoRawExposures yields NaN; OrvoImageExposures must turn that into
  // 0.
  OrvoRawResetForTesting({dir_.File("nothing.so")});
  EXPECT_EQ(OrvoImageExposures(raw), 0);
  OrvoRawResetForTesting({});
}

}  // namespace
