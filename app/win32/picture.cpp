#include "app/win32/picture.h"

#include <wincodec.h>

#include <algorithm>

#include "app/win32/com_ptr.h"
#include "common/win32_text.h"

namespace tarnwick::win32 {
namespace {

std::string failed(const char* step, HRESULT result) {
  return std::string("cannot decode the picture (") + step + "): " +
         system_message(static_cast<unsigned long>(result));
}

}  // namespace

Picture::~Picture() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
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
  result = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                 WICBitmapPaletteTypeCustom);
  if (FAILED(result)) return failed("conversion", result);
  UINT width = 0;
  UINT height = 0;
  if (result = converter->GetSize(&width, &height); FAILED(result)) return failed("size", result);

  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  format.bmiHeader.biWidth = static_cast<LONG>(width);
  format.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down, as WIC delivers the rows
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &pixels, nullptr, 0);
  if (bitmap == nullptr) return "cannot make the picture's bitmap: " + last_error_message();
  const UINT stride = width * 4;
  result = converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(pixels));
  if (FAILED(result)) {
    DeleteObject(bitmap);
    return failed("pixels", result);
  }
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
  bitmap_ = bitmap;
  size_ = {static_cast<LONG>(width), static_cast<LONG>(height)};
  return {};
}

void Picture::draw(HDC target, const RECT& area) const {
  if (bitmap_ == nullptr) return;
  const HDC source = CreateCompatibleDC(target);
  if (source == nullptr) return;
  const HGDIOBJ previous = SelectObject(source, bitmap_);
  const int width = std::min<int>(size_.cx, area.right - area.left);
  const int height = std::min<int>(size_.cy, area.bottom - area.top);
  BitBlt(target, area.left, area.top, width, height, source, 0, 0, SRCCOPY);
  SelectObject(source, previous);
  DeleteDC(source);
}

}  // namespace tarnwick::win32
