/*
 * Decodes an image resource through WIC into a 32-bit bitmap and paints it, resampled when the
 * target area has another size. A successful load sets the bitmap, its size and a plain copy of
 * its pixels together; until then draw paints nothing. When the area differs from the picture's
 * own size, draw has scale_to build a bitmap from that pixel copy, and further paints at the same
 * size reuse it.
 */
#include "app/win32/picture.h"

#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/win32/com_ptr.h"
#include "common/win32_text.h"

namespace tarnwick::win32 {
namespace {

// COM calls report through their return value, so the message is looked up from `result`; the
// resource and GDI steps use the thread's last error instead.
std::string failed(const char* step, HRESULT result) {
  return std::string("cannot decode the picture (") + step + "): " + system_message(static_cast<unsigned long>(result));
}

}  // namespace

// The caller owns the returned bitmap. `pixels` points into the bitmap's own memory, so it is
// valid only while the bitmap exists, and stays null when creation fails.
HBITMAP Picture::make_bitmap(SIZE size, void*& pixels) {
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = size.cx;
  format.bmiHeader.biHeight = -size.cy;  // top-down, as WIC delivers the rows
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  pixels = nullptr;
  return CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &pixels, nullptr, 0);
}

std::string Picture::load(HMODULE module, const wchar_t* name) {
  const HRSRC found = FindResourceW(module, name, MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  const HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return "cannot find the picture resource: " + last_error_message();
  const DWORD length = SizeofResource(module, found);

  ComPtr<IWICImagingFactory> factory;
  HRESULT result = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                    reinterpret_cast<void**>(factory.out()));
  if (FAILED(result)) return failed("imaging factory", result);
  ComPtr<IWICStream> stream;
  if (result = factory->CreateStream(stream.out()); FAILED(result)) return failed("stream", result);
  // The resource stays mapped for the life of the module, so the stream may
  // read it in place.
  result = stream->InitializeFromMemory(static_cast<BYTE*>(const_cast<void*>(bytes)), length);
  if (FAILED(result)) return failed("stream", result);
  ComPtr<IWICBitmapDecoder> decoder;
  result = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.out());
  if (FAILED(result)) return failed("decoder", result);
  ComPtr<IWICBitmapFrameDecode> frame;
  if (result = decoder->GetFrame(0, frame.out()); FAILED(result)) return failed("frame", result);
  ComPtr<IWICFormatConverter> converter;
  if (result = factory->CreateFormatConverter(converter.out()); FAILED(result)) return failed("converter", result);
  // This gives four bytes per pixel with blue lowest, the layout of a 32-bit BI_RGB bitmap, so
  // CopyPixels can write straight into the bitmap's memory.
  result = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                 WICBitmapPaletteTypeCustom);
  if (FAILED(result)) return failed("conversion", result);
  UINT width = 0;
  UINT height = 0;
  if (result = converter->GetSize(&width, &height); FAILED(result)) return failed("size", result);

  void* pixels = nullptr;
  UniqueGdiObject<HBITMAP> bitmap(make_bitmap({static_cast<LONG>(width), static_cast<LONG>(height)}, pixels));
  if (!bitmap.valid()) return "cannot make the picture's bitmap: " + last_error_message();
  // Rows of four-byte pixels already end on the four-byte boundary a bitmap requires: 101 pixels
  // make 404 bytes, with no padding.
  const UINT stride = width * 4;
  result = converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(pixels));
  if (FAILED(result)) return failed("pixels", result);
  // Members change only after the last step that returns an error. Moving the handle leaves the
  // bitmap's memory in place, so `pixels` can still be read below.
  bitmap_ = std::move(bitmap);
  size_ = {static_cast<LONG>(width), static_cast<LONG>(height)};
  const auto* first = static_cast<const std::uint32_t*>(pixels);
  pixels_.assign(first, first + std::size_t{width} * height);
  return {};
}

// Needs a loaded picture and a positive size, both checked by draw, because the steps below divide
// by the size.
void Picture::scale_to(SIZE size) {
  if (scaled_.valid() && scaled_size_.cx == size.cx && scaled_size_.cy == size.cy) return;
  void* memory = nullptr;
  UniqueGdiObject<HBITMAP> bitmap(make_bitmap(size, memory));
  if (!bitmap.valid()) return;
  // Bilinear: each target pixel's centre, mapped back into the picture,
  // blends the four pixels around it, channel by channel.
  auto* target = static_cast<std::uint32_t*>(memory);
  // Going from 100 to 150 pixels the step is 2/3: target 1 maps to 1.5 * 2/3 - 0.5 = 0.5, halfway
  // between source pixels 0 and 1. Target 0 maps to about -0.17 and is clamped to 0.
  const double step_x = static_cast<double>(size_.cx) / size.cx;
  const double step_y = static_cast<double>(size_.cy) / size.cy;
  for (LONG y = 0; y < size.cy; ++y) {
    const double source_y = std::clamp((y + 0.5) * step_y - 0.5, 0.0, static_cast<double>(size_.cy - 1));
    const auto top = static_cast<LONG>(source_y);
    // On the last source row both rows are the same one, which keeps the read inside the picture.
    const LONG bottom = std::min(top + 1, size_.cy - 1);
    const double down = source_y - top;
    for (LONG x = 0; x < size.cx; ++x) {
      const double source_x = std::clamp((x + 0.5) * step_x - 0.5, 0.0, static_cast<double>(size_.cx - 1));
      const auto left = static_cast<LONG>(source_x);
      const LONG right = std::min(left + 1, size_.cx - 1);
      const double across = source_x - left;
      const std::uint32_t corners[4] = {pixels_[top * size_.cx + left], pixels_[top * size_.cx + right],
                                        pixels_[bottom * size_.cx + left], pixels_[bottom * size_.cx + right]};
      // The weights sum to one, so a blended channel stays within 0 to 255 and cannot spill into
      // its neighbour. With across 0.25 and down 0.5 they are 0.375, 0.125, 0.375 and 0.125.
      const double weights[4] = {(1 - across) * (1 - down), across * (1 - down), (1 - across) * down, across * down};
      std::uint32_t blended = 0;
      for (int shift = 0; shift < 24; shift += 8) {
        double channel = 0;
        for (int corner = 0; corner < 4; ++corner) channel += weights[corner] * ((corners[corner] >> shift) & 0xFF);
        blended |= static_cast<std::uint32_t>(std::lround(channel)) << shift;
      }
      target[y * size.cx + x] = blended;
    }
  }
  scaled_ = std::move(bitmap);
  scaled_size_ = size;
}

void Picture::draw(HDC target, const RECT& area) {
  if (!bitmap_.valid()) return;
  const SIZE slot{area.right - area.left, area.bottom - area.top};
  if (slot.cx <= 0 || slot.cy <= 0) return;
  const bool own_size = slot.cx == size_.cx && slot.cy == size_.cy;
  if (!own_size) scale_to(slot);
  // Should the scaled copy be missing (out of memory), the picture at its
  // own size is better than none.
  const bool scaled = !own_size && scaled_.valid();
  const HBITMAP shown = scaled ? scaled_.get() : bitmap_.get();
  const SIZE shown_size = scaled ? slot : size_;
  const UniqueMemoryDc source(CreateCompatibleDC(target));
  if (!source.valid()) return;
  const HGDIOBJ previous = SelectObject(source.get(), shown);
  // The smaller extent matters for the unscaled fallback: a 200 by 100 picture in a 300 by 150
  // slot covers only the top-left 200 by 100.
  BitBlt(target, area.left, area.top, std::min(shown_size.cx, slot.cx), std::min(shown_size.cy, slot.cy), source.get(),
         0, 0, SRCCOPY);
  // GDI cannot delete a bitmap while it is selected into a device context, so it is released here
  // before a later scale_to replaces it.
  SelectObject(source.get(), previous);
}

}  // namespace tarnwick::win32
