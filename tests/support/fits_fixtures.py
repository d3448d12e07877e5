#!/usr/bin/python3
"""Writes FITS test fixtures with astropy, an independent FITS writer.

Usage: fits_fixtures.py OUTDIR

For every NAME.fits it also writes NAME.expect: three little-endian int32
(width, height, planes) followed by the planes' float64 values, row after
row, in the order the reader must deliver them. The expected values come
from the raw data astropy reads back (scaled by BSCALE/BZERO as FITS
defines it, blank pixels of integer data set to 0, rows reversed for
ROWORDER BOTTOM-UP), never from the reader under test.
"""
import os
import struct
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.utils.exceptions import AstropyUserWarning

warnings.simplefilter("ignore", AstropyUserWarning)
warnings.simplefilter("ignore", fits.verify.VerifyWarning)

OUT = sys.argv[1]


def card(text):
    return fits.Card.fromstring(text)


def write(name, hdu):
    path = os.path.join(OUT, name + ".fits")
    hdu.writeto(path, overwrite=True, output_verify="ignore")
    return path


def write_expect(name, planes):
    planes = [np.asarray(p, dtype="<f8") for p in planes]
    h, w = planes[0].shape
    with open(os.path.join(OUT, name + ".expect"), "wb") as f:
        f.write(struct.pack("<iii", w, h, len(planes)))
        for p in planes:
            f.write(np.ascontiguousarray(p).tobytes())


def raw_and_header(path):
    with fits.open(path, do_not_scale_image_data=True) as f:
        return np.array(f[0].data), f[0].header.copy()


def scaled(raw, header):
    """FITS physical values in float64, blanks of integer data set to 0."""
    bscale = float(header.get("BSCALE", 1.0))
    bzero = float(header.get("BZERO", 0.0))
    v = raw.astype(np.float64)
    if not (bscale == 1.0 and bzero == 0.0):
        v = v * bscale + bzero
    if "BLANK" in header and header["BITPIX"] > 0:
        level = float(int(header["BLANK"])) * bscale + bzero
        v[v == level] = 0.0
    return v


def flipped_if_bottom_up(v, header):
    if str(header.get("ROWORDER", "")).strip().upper() == "BOTTOM-UP":
        return v[::-1]
    return v


def primary(data, keywords, cards):
    hdu = fits.PrimaryHDU(data)
    for k, v in (keywords or {}).items():
        hdu.header[k] = v
    for c in cards:
        hdu.header.append(card(c))
    return hdu


def mono(name, data, cards=(), keywords=None):
    """A 2-D or 3-D primary image; the expectation is its first plane."""
    path = write(name, primary(data, keywords, cards))
    raw, header = raw_and_header(path)
    first = raw if raw.ndim == 2 else raw[0]
    write_expect(name, [flipped_if_bottom_up(scaled(first, header), header)])


def grid(h, w, f, dtype):
    y, x = np.mgrid[0:h, 0:w]
    return f(x, y).astype(dtype)


# --- mono reader: every BITPIX, scaling, blanks, row order, keywords ------

mono("b8", grid(5, 7, lambda x, y: (x * 37 + y * 53) % 256, np.uint8))
mono("b16", np.array([[-32768, 32767, 0, -1], [1, 1234, -4321, 7], [5, 6, 8, 9]], dtype=np.int16))
mono("b32", np.array([[-2147483648, 2147483647, 0], [-1, 123456789, 42], [7, 8, 9]], dtype=np.int32))
mono("bm32", np.array([[np.nan, -0.0, 1e-40], [3.4e38, -np.inf, 1.5], [0.1, -2.25, 7.0]], dtype=np.float32))
mono("bm64", np.array([[np.nan, 1e300, -1e-310], [np.pi, -0.0, 2.5], [1.0, 2.0, 3.0]], dtype=np.float64))
# uint16 is stored by astropy as BITPIX 16 with BZERO 32768.
mono("u16", np.array([[0, 1, 32767, 32768], [65535, 65534, 1000, 2]], dtype=np.uint16))
# Stored 0 is 32768 after scaling and the blank level: those pixels become 0.
mono("u16blank", np.array([[0, -32768, 5, 0], [1, 2, 0, 3]], dtype=np.int16),
     keywords={"BZERO": 32768, "BSCALE": 1, "BLANK": 0})
mono("scaled", grid(4, 5, lambda x, y: x * 1000 - y * 777 + 3, np.int16),
     keywords={"BSCALE": 0.1, "BZERO": -3.7})
mono("blank16", np.array([[-32768, 1, 2], [3, -32768, 4], [5, 6, -32768]], dtype=np.int16),
     keywords={"BLANK": -32768})
mono("blank32scaled", np.array([[12345, 1, 2], [3, 12345, -4], [5, 6, 7]], dtype=np.int32),
     keywords={"BSCALE": 2.5, "BZERO": 7.0, "BLANK": 12345})
# BLANK means nothing for float data: values, NaN included, stay.
mono("floatblank", np.array([[0.0, 1.0, np.nan], [2.0, 0.0, 3.0], [4.0, 5.0, 6.0]], dtype=np.float32),
     cards=["BLANK   =                    0"])
mono("flip", grid(4, 3, lambda x, y: 10 * y + x, np.uint8), keywords={"ROWORDER": "bottom-up"})
mono("toporder", grid(4, 3, lambda x, y: 10 * y + x, np.uint8), keywords={"ROWORDER": "top-down"})
mono("cube3", grid(3 * 4, 6, lambda x, y: y * 6 + x, np.float32).reshape(3, 4, 6))
mono("meta", np.zeros((3, 4), dtype=np.uint8), cards=[
    "OBJECT  = 'it''s a/b  ' / the target",
    "FILTER  = 'Ha'",
    "DATE-OBS= '2024-01-02T03:04:05'",
    "XBINNING=                    2",
    "YBINNING=                    1",
    "XPIXSZ  =                 7.52 / um",
    "YPIXSZ  =                 3.76",
    "BAYERPAT= 'rggb    '",
    "EXPTIME =                1.5D1 / seconds",
    "COMMENT EXPTIME = 99",
    "HISTORY BITPIX = 64",
    "EXPTIME  =                   99 / '=' in column 10: no value",
])
mono("exp_a", np.zeros((3, 3), np.uint8), cards=["EXPOSURE=                    2", "EXPTIME =                    3"])
mono("exp_b", np.zeros((3, 3), np.uint8), cards=["EXPTIME =                    3", "EXPOSURE=                    2"])
mono("exp_c", np.zeros((3, 3), np.uint8), cards=["EXPTIME =                    0", "EXPOSURE=                    2"])
mono("exp_d", np.zeros((3, 3), np.uint8), cards=["EXPTIME =                 -1.0"])
mono("exp_e", np.zeros((3, 3), np.uint8), cards=["EXPOSURE=                  4.5"])

# --- colour reader --------------------------------------------------------


def colour(name, data, planes=None, keywords=None, cards=()):
    """Writes DATA; PLANES(raw, header), when given, the expected R, G, B."""
    path = write(name, primary(data, keywords, cards))
    if planes:
        raw, header = raw_and_header(path)
        write_expect(name, [flipped_if_bottom_up(p, header) for p in planes(raw, header)])


def first_three(raw, header):
    return [scaled(raw[i], header) for i in range(3)]


def first_plane_thrice(raw, header):
    p = scaled(raw[0] if raw.ndim == 3 else raw, header)
    return [p, p, p]


planar = grid(3 * 5, 6, lambda x, y: (x * 911 + y * 353) % 60000 - 30000, np.int16).reshape(3, 5, 6)
planar[0, 0, 0] = planar[1, 2, 3] = planar[2, 4, 5] = -32768
colour("planar16", planar, first_three, keywords={"BLANK": -32768})
colour("planar4", grid(4 * 3, 5, lambda x, y: y * 5 + x + 0.25, np.float32).reshape(4, 3, 5), first_three)
colour("cube2", grid(2 * 3, 4, lambda x, y: y * 4 + x, np.uint8).reshape(2, 3, 4), first_plane_thrice)
colour("mono2d", grid(3, 4, lambda x, y: y * 4 + x, np.uint8), first_plane_thrice,
       cards=["OBJECT  = 'M 57'", "EXPOSURE=                  2.5", "ROWORDER= 'BOTTOM-UP'"])

# Interleaved: NAXIS1 = 3 components, NAXIS2 = width, NAXIS3 = height.
inter = grid(480 * 640, 3, lambda x, y: (x * 80 + y * 7) % 256, np.uint8).reshape(480, 640, 3)
colour("interleaved", inter, lambda raw, h: [scaled(raw[:, :, c], h) for c in range(3)])
inter16 = grid(4 * 5, 3, lambda x, y: x * 1000 + y * 3 - 9000, np.int16).reshape(4, 5, 3)
inter16[0, 0, 0] = inter16[1, 2, 1] = inter16[3, 4, 2] = -32768
colour("interleaved16", inter16, lambda raw, h: [scaled(raw[:, :, c], h) for c in range(3)],
       keywords={"BSCALE": 2.0, "BZERO": 1.0, "BLANK": -32768})
colour("interleaved4", np.zeros((3, 2, 4), np.uint8))


def bayer_mosaic(h, w, pattern, xoff, yoff, values):
    """Constant colours laid out by PATTERN with the given parities."""
    m = np.zeros((h, w))
    for y in range(h):
        for x in range(w):
            m[y, x] = values[pattern[2 * ((yoff ^ y) & 1) + ((xoff ^ x) & 1)]]
    return m


RGB = {"R": 1000, "G": 2000, "B": 3000}


def constant_planes(raw, header):
    return [np.full(raw.shape[-2:], float(RGB[c])) for c in "RGB"]


colour("bayer_rggb", bayer_mosaic(6, 8, "RGGB", 0, 0, RGB).astype(np.uint16), constant_planes,
       keywords={"BAYERPAT": "rggb"})
colour("bayer_gbrg", bayer_mosaic(6, 8, "GBRG", 0, 0, RGB).astype(np.uint16), constant_planes,
       keywords={"BAYERPAT": "RGGB"})
# Header parities (1, 1); the test asks for offsets (1, 2): effective (0, 1).
colour("bayer_offsets", bayer_mosaic(5, 7, "GRBG", 0, 1, RGB).astype(np.uint16), constant_planes,
       keywords={"BAYERPAT": "GRBG", "XBAYROFF": 1, "YBAYROFF": 1})
# Even height: flipping before the demosaic would change every row's parity.
colour("bayer_flip", bayer_mosaic(6, 6, "RGGB", 0, 0, RGB).astype(np.float32), constant_planes,
       keywords={"BAYERPAT": "RGGB", "ROWORDER": "BOTTOM-UP"})
ramp = grid(7, 9, lambda x, y: 3 * x + 5 * y + 11, np.int32)
colour("bayer_ramp", ramp, keywords={"BAYERPAT": "BGGR"})
mix = grid(6, 6, lambda x, y: (x * 7919 + y * 104729) % 5000, np.int16)
colour("bayer_mix", mix, keywords={"BAYERPAT": "GRBG"})
colour("bayer_mix_flip", mix, keywords={"BAYERPAT": "GRBG", "ROWORDER": "BOTTOM-UP"})
colour("bayer2x2", np.array([[10, 20], [30, 40]], np.uint8),
       lambda raw, h: [np.full((2, 2), 10.0), np.array([[25.0, 20.0], [30.0, 25.0]]), np.full((2, 2), 40.0)],
       keywords={"BAYERPAT": "RGGB"})
colour("bayer_cube1", bayer_mosaic(4, 4, "BGGR", 0, 0, RGB).astype(np.int16).reshape(1, 4, 4), constant_planes,
       keywords={"BAYERPAT": "BGGR"})
colour("bayer_narrow", np.zeros((4, 1), np.uint8), keywords={"BAYERPAT": "RGGB"})
colour("nopattern", np.zeros((4, 4), np.uint8), first_plane_thrice)
colour("badpattern", np.zeros((4, 4), np.uint8), keywords={"BAYERPAT": "RGBG"})
