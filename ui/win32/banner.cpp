/*
 * Turns a JPEG stored as an RCDATA resource into a GDI bitmap. WIC reads the resource bytes,
 * decodes frame 0, converts it to 24-bit BGR and copies it into a top-down DIB section. Any failed
 * step returns nullptr, and the COM references are released on every return. On success the caller
 * gets a bitmap it must delete.
 */
#include "ui/win32/banner.h"

#include <wincodec.h>

#include <vector>

#include "winsupport/comref.h"

using winsupport::ComRef;

HBITMAP LoadJpegResource(HINSTANCE instance, int id) {
  HRSRC info = ::FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!info) return nullptr;
  HGLOBAL handle = ::LoadResource(instance, info);
  const DWORD size = ::SizeofResource(instance, info);
  auto* bytes = static_cast<BYTE*>(::LockResource(handle));
  if (!bytes || size == 0) return nullptr;

  ComRef<IWICImagingFactory> factory;
  // The imaging factory needs COM to be initialised on the calling thread; without it this call
  // fails and the function returns nullptr.
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(&factory))))
    return nullptr;
  ComRef<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream)) || FAILED(stream->InitializeFromMemory(bytes, size))) return nullptr;
  ComRef<IWICBitmapDecoder> decoder;
  if (FAILED(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)))
    return nullptr;
  ComRef<IWICBitmapFrameDecode> frame;
  if (FAILED(decoder->GetFrame(0, &frame))) return nullptr;
  ComRef<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.get(), GUID_WICPixelFormat24bppBGR, WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom)))
    return nullptr;
  UINT width = 0, height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0) return nullptr;

  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
  bmi.bmiHeader.biWidth = static_cast<LONG>(width);
  bmi.bmiHeader.biHeight = -static_cast<LONG>(height);  // top-down rows
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 24;
  bmi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return nullptr;
  // For example, a width of 101 gives 303 bytes, which is rounded up to a 304-byte stride.
  const UINT stride = (width * 3 + 3) & ~3u;  // DIB rows are DWORD-aligned
  // The bitmap is deleted if the copy fails, so a failure leaves no GDI object behind.
  if (FAILED(converter->CopyPixels(nullptr, stride, stride * height, static_cast<BYTE*>(bits)))) {
    ::DeleteObject(bitmap);
    return nullptr;
  }
  return bitmap;
}
