/*
 * Provides one owning two-dimensional array, TGrid, whose elements sit in a std::vector fed by
 * TAlignedAllocator. The sized constructor and Clear both go through Resize, which sets the
 * dimensions and the element count together. The accessors compute addresses from the width and
 * check no bounds, and a pointer taken from Data, operator[] or begin is good only until the next
 * Resize or Clear.
 */
#pragma once
// Rectangular value types of the core: images, masks and matrices.
// Storage is one contiguous row-major block (64-byte aligned, so FFTW and the
// GPU library can work on it directly); img[row][column] indexes it. Ragged
// rows cannot arise. An empty grid has width and height 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

template <class T>
struct TAlignedAllocator {
  using value_type = T;
  static constexpr std::size_t kAlignment = 64;
  TAlignedAllocator() noexcept = default;
  template <class U>
  TAlignedAllocator(const TAlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n == 0) return nullptr;
    // std::aligned_alloc wants a size that is a multiple of the alignment, so the byte count is
    // rounded up: 9 doubles are 72 bytes and become 128.
    std::size_t bytes = ((n * sizeof(T) + kAlignment - 1) / kAlignment) * kAlignment;
    void* p = std::aligned_alloc(kAlignment, bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  // The allocator holds no state, so a block from one instance may be freed through another, and
  // moving a vector can hand over its block.
  template <class U>
  bool operator==(const TAlignedAllocator<U>&) const noexcept { return true; }
};

template <class T>
class TGrid {
 public:
  using value_type = T;

  TGrid() = default;
  TGrid(int width, int height, const T& fill = T{}) { Resize(width, height, fill); }

  // Resizes and fills every element with Fill.
  void Resize(int width, int height, const T& fill = T{}) {
    if (width < 0 || height < 0) throw std::invalid_argument("negative grid size");
    // One zero dimension empties both: Resize(5, 0) leaves a 0 x 0 grid, for which SameSize(5, 0)
    // is false.
    if (width == 0 || height == 0) {
      width_ = height_ = 0;
      data_.clear();
      return;
    }
    width_ = width;
    height_ = height;
    // Both factors are widened before the product, so a large grid does not overflow int. assign
    // overwrites the old contents too; nothing survives a Resize.
    data_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
  }
  void Clear() { Resize(0, 0); }

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0; }
  std::size_t Size() const { return data_.size(); }

  T* operator[](int row) { return data_.data() + static_cast<std::size_t>(row) * width_; }
  const T* operator[](int row) const { return data_.data() + static_cast<std::size_t>(row) * width_; }
  // Takes the column first, the reverse of the [row][column] order.
  T& At(int x, int y) { return (*this)[y][x]; }
  const T& At(int x, int y) const { return (*this)[y][x]; }

  T* Data() { return data_.data(); }
  const T* Data() const { return data_.data(); }
  T* begin() { return data_.data(); }
  T* end() { return data_.data() + data_.size(); }
  const T* begin() const { return data_.data(); }
  const T* end() const { return data_.data() + data_.size(); }

  void Fill(const T& value) { std::fill(data_.begin(), data_.end(), value); }
  bool SameSize(int width, int height) const { return width_ == width && height_ == height; }
  template <class U>
  bool SameSize(const TGrid<U>& other) const { return width_ == other.Width() && height_ == other.Height(); }

  bool operator==(const TGrid& other) const {
    return width_ == other.width_ && height_ == other.height_ && data_ == other.data_;
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<T, TAlignedAllocator<T>> data_;
};

using TDoubleImage = TGrid<double>;
using TByteMask = TGrid<std::uint8_t>;
using TDoubleMatrix = TGrid<double>;
using TDoubleVector = std::vector<double>;
using TIntArray = std::vector<std::int32_t>;
using TBoolArray = std::vector<bool>;
