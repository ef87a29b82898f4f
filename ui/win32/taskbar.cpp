/*
 * Names the window's taskbar group by writing AppUserModel properties into the window's property
 * store, and removes them again. StoreOf looks up SHGetPropertyStoreForWindow in shell32 at run
 * time, and each public function gives up quietly when no store comes back. SetText writes one
 * property: a CoTaskMem copy of the text, or an empty value when the text is null. Both public
 * functions commit the store once all properties are written.
 */
#include "ui/win32/taskbar.h"

#include <objbase.h>
#include <propidl.h>
#include <propsys.h>

#include <cstring>

#include "ui/win32/controlids.h"
#include "winsupport/comref.h"
#include "winsupport/programpath.h"

namespace {

// The AppUserModel property set; the property ids of ID, RelaunchCommand,
// RelaunchIconResource and RelaunchDisplayNameResource.
constexpr GUID AppUserModel{0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
constexpr DWORD IdProperty = 5, RelaunchCommand = 2, RelaunchIcon = 3, RelaunchDisplayName = 4;
constexpr const wchar_t* ApplicationId = L"TimeSync.Desktop";

// The window's property store from shell32, found at run time (older systems
// and Wine lack it).
IPropertyStore* StoreOf(HWND window) {
  using GetStore = HRESULT(WINAPI*)(HWND, REFIID, void**);
  const auto get = reinterpret_cast<GetStore>(reinterpret_cast<void (*)()>(
      ::GetProcAddress(::GetModuleHandleW(L"shell32.dll"), "SHGetPropertyStoreForWindow")));
  IPropertyStore* store = nullptr;
  // A missing export or a failed call both give nullptr; otherwise the caller owns the returned
  // reference, which ComRef releases.
  if (!get || FAILED(get(window, IID_IPropertyStore, reinterpret_cast<void**>(&store)))) return nullptr;
  return store;
}

void SetText(IPropertyStore* store, DWORD id, const std::wstring* text) {
  PROPVARIANT value;
  ::PropVariantInit(&value);
  if (text) {
    // The terminator is copied too: "ab" needs (2 + 1) * 2 = 6 bytes.
    const size_t bytes = (text->size() + 1) * sizeof(wchar_t);
    auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
    // When the allocation fails, this property is not written at all.
    if (!copy) return;
    std::memcpy(copy, text->c_str(), bytes);
    value.vt = VT_LPWSTR;
    value.pwszVal = copy;
  }
  // With a null text the value is still the empty one PropVariantInit made, so this writes an
  // empty property.
  store->SetValue(PROPERTYKEY{AppUserModel, id}, value);
  ::PropVariantClear(&value);
}

}  // namespace

void SetTaskbarIdentity(HWND window, const std::wstring& applicationTitle) {
  const winsupport::ComRef<IPropertyStore> store(StoreOf(window));
  if (!store) return;
  const std::wstring program = winsupport::ProgramPath();
  const std::wstring id = ApplicationId;
  // Quoted so that a program path with spaces stays one argument.
  const std::wstring command = L"\"" + program + L"\"";
  // The ",-" form names the icon by its resource id in the program file, not by its index.
  const std::wstring icon = program + L",-" + std::to_wstring(IDI_MAINICON);
  // The ID first: the relaunch properties count only for a window with one.
  SetText(store.get(), IdProperty, &id);
  SetText(store.get(), RelaunchCommand, &command);
  SetText(store.get(), RelaunchIcon, &icon);
  SetText(store.get(), RelaunchDisplayName, &applicationTitle);
  store->Commit();
}

void ClearTaskbarIdentity(HWND window) {
  const winsupport::ComRef<IPropertyStore> store(StoreOf(window));
  if (!store) return;
  // The reverse of the order SetTaskbarIdentity writes them in, so the ID goes last.
  for (DWORD id : {RelaunchDisplayName, RelaunchIcon, RelaunchCommand, IdProperty}) {
    SetText(store.get(), id, nullptr);
  }
  store->Commit();
}
