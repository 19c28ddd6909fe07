#include "deskhand/remote/remote_display.h"

#include <cmath>
#include <random>

#include <unicode/ustring.h>

#include "deskhand/core/params.h"
#include "deskhand/core/service_error.h"
#include "deskhand/remote/remote_errors.h"

namespace deskhand {

namespace {

constexpr const char* kStatusUnreadable = "无法读取 macOS 显示器状态，未修改显示器配置。";
constexpr const char* kUnsupported = "当前 macOS 不提供可用的虚拟显示器接口。";
constexpr const char* kStatusException = "macOS 虚拟显示器接口不可用。";
constexpr const char* kInvalidOwner = "缺少有效的远控会话标识。";
constexpr const char* kOwnedByAnother = "虚拟显示器正由另一个远控会话使用。";
constexpr const char* kSizeInvalid = "虚拟显示器尺寸无效。";
constexpr const char* kSizeOutOfRange = "虚拟显示器尺寸必须在 640×480 至 3840×2160 之间。";
constexpr const char* kCreateFailed = "macOS 未能创建虚拟显示器；请确认已登录图形桌面。";
constexpr const char* kEnsureException = "macOS 虚拟显示器接口不兼容，未能创建显示器。";
constexpr const char* kReleaseException = "macOS 未能释放虚拟显示器。";

constexpr uint32_t kMaxOnlineDisplays = 256;
constexpr uint32_t kOtherVirtualDisplayModel = 0x76697274;  // "virt"
constexpr size_t kMaxOwnerLength = 256;                     // UTF-16 code units

// The length of valid UTF-8 text in UTF-16 code units.
size_t utf16Length(const std::string& text) {
  int32_t length = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &error);
  return static_cast<size_t>(length);
}

JsonObject errorObject(const char* message) { return JsonObject{{"error", message}}; }

// A size member: the default when absent; nullopt for a value that is not a number.
std::optional<double> sizeParam(const JsonObject& params, std::string_view key, double fallback) {
  if (!hasParam(params, key)) return fallback;
  return numberParam(params, key);
}

bool wholeWithin(double value, double low, double high) {
  return std::isfinite(value) && std::trunc(value) == value && value >= low && value <= high;
}

uint32_t randomSerialNumber() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(1, 4294967294u)(generator);
}

// The method's outcome from the manager's answer.
JsonValue methodResult(JsonObject answer) {
  if (const JsonValue* error = answer.if_contains("error"); error && error->is_string()) {
    throw ServiceError(kRemoteDisplayManagerError, std::string(error->get_string()));
  }
  return answer;
}

}  // namespace

std::optional<std::vector<uint32_t>> OrvaleRemoteDisplayManager::onlineDisplays() {
  uint32_t count = 0;
  if (displays_.onlineDisplayCount(count) != 0 || count > kMaxOnlineDisplays) return std::nullopt;
  if (count == 0) return std::vector<uint32_t>{};
  std::vector<uint32_t> ids;
  ids.reserve(count);
  if (displays_.onlineDisplayList(count, ids) != 0) return std::nullopt;
  if (ids.size() > count) ids.resize(count);
  return ids;
}

uint32_t OrvaleRemoteDisplayManager::modelNumber(uint32_t displayId) { return displays_.modelNumber(displayId); }

bool OrvaleRemoteDisplayManager::apiAvailable() { return displays_.virtualDisplayInterfaceAvailable(); }

std::optional<platform::VirtualDisplayHandle> OrvaleRemoteDisplayManager::createDisplayWithWidth(uint32_t width,
                                                                                                uint32_t height) {
  platform::VirtualDisplayDescriptor descriptor;
  descriptor.name = "OrvaleAI Remote Display";
  descriptor.queue = platform::DispatchQueuePriority::userInteractive;
  descriptor.maxPixelsWide = width;
  descriptor.maxPixelsHigh = height;
  // A 96 dots-per-inch panel.
  descriptor.sizeInMillimeters = {width * 25.4 / 96, height * 25.4 / 96};
  // sRGB / Rec. 709 primaries with the D65 white point.
  descriptor.whitePoint = {0.3127, 0.329};
  descriptor.redPrimary = {0.64, 0.33};
  descriptor.greenPrimary = {0.30, 0.60};
  descriptor.bluePrimary = {0.15, 0.06};
  descriptor.vendorID = 0x4F41;
  descriptor.productID = 1;
  uint32_t serial = randomSerialNumber();
  descriptor.serialNum = serial;
  descriptor.serialNumber = serial;

  std::optional<platform::VirtualDisplayHandle> display = displays_.createVirtualDisplay(descriptor);
  if (!display) return std::nullopt;
  platform::VirtualDisplaySettings settings;
  settings.modes.push_back(platform::VirtualDisplayMode{width, height, 60.0});
  settings.hiDPI = 0;
  if (!displays_.applySettings(*display, settings) || displays_.displayId(*display) == 0) {
    displays_.releaseVirtualDisplay(*display);
    return std::nullopt;
  }
  return display;
}

JsonObject OrvaleRemoteDisplayManager::status() {
  std::optional<std::vector<uint32_t>> online = onlineDisplays();
  bool supported = apiAvailable();
  if (!online) return JsonObject{{"supported", supported}, {"headless", false}, {"reason", kStatusUnreadable}};
  uint32_t owned = ownedDisplay_ ? displays_.displayId(*ownedDisplay_) : 0;
  bool headless = true;
  JsonArray ids;
  for (uint32_t d : *online) {
    if (owned != 0 && d == owned) {
      ids.push_back(JsonValue(std::to_string(d)));
    } else if (modelNumber(d) != kOtherVirtualDisplayModel) {
      headless = false;
      ids.push_back(JsonValue(std::to_string(d)));
    }
  }
  JsonObject result{{"supported", supported}, {"headless", headless}, {"displayIds", std::move(ids)}};
  if (owned != 0) result["ownedDisplayId"] = std::to_string(owned);
  if (!supported) result["reason"] = kUnsupported;
  return result;
}

JsonObject OrvaleRemoteDisplayManager::ensure(const JsonObject& params) {
  std::optional<std::string> owner = stringParam(params, "owner");
  if (!owner || owner->empty() || utf16Length(*owner) > kMaxOwnerLength) return errorObject(kInvalidOwner);

  if (ownedDisplay_) {
    if (owner_ != owner) return errorObject(kOwnedByAnother);
    return JsonObject{{"displayId", std::to_string(displays_.displayId(*ownedDisplay_))}, {"created", false}};
  }

  JsonObject s = status();
  if (const JsonValue* reason = s.if_contains("reason")) return JsonObject{{"error", *reason}};
  if (const JsonValue* headless = s.if_contains("headless"); headless && headless->is_bool() && !headless->get_bool()) {
    return JsonObject{{"created", false}, {"skipped", "display-present"}};
  }

  std::optional<double> width = sizeParam(params, "width", 1920);
  std::optional<double> height = sizeParam(params, "height", 1080);
  if (!width || !height) return errorObject(kSizeInvalid);
  if (!wholeWithin(*width, 640, 3840) || !wholeWithin(*height, 480, 2160)) return errorObject(kSizeOutOfRange);

  ownedDisplay_ = createDisplayWithWidth(static_cast<uint32_t>(*width), static_cast<uint32_t>(*height));
  if (!ownedDisplay_) return errorObject(kCreateFailed);
  owner_ = *owner;
  return JsonObject{{"displayId", std::to_string(displays_.displayId(*ownedDisplay_))}, {"created", true}};
}

JsonObject OrvaleRemoteDisplayManager::release(const JsonObject& params) {
  std::optional<std::string> owner = stringParam(params, "owner");
  if (!ownedDisplay_ || !owner || owner_ != owner) return JsonObject{{"released", false}};
  // The display and its owner are forgotten only once the display is really gone.
  displays_.releaseVirtualDisplay(*ownedDisplay_);
  ownedDisplay_.reset();
  owner_.reset();
  return JsonObject{{"released", true}};
}

JsonObject OrvaleRemoteDisplayStatus(OrvaleRemoteDisplayManager& manager) {
  try {
    return manager.status();
  } catch (const std::exception&) {
    return JsonObject{{"supported", false}, {"headless", false}, {"reason", kStatusException}};
  }
}

JsonObject OrvaleRemoteDisplayEnsure(OrvaleRemoteDisplayManager& manager, const JsonObject& params) {
  try {
    return manager.ensure(params);
  } catch (const std::exception&) {
    return errorObject(kEnsureException);
  }
}

JsonObject OrvaleRemoteDisplayRelease(OrvaleRemoteDisplayManager& manager, const JsonObject& params) {
  try {
    return manager.release(params);
  } catch (const std::exception&) {
    return errorObject(kReleaseException);
  }
}

MainBody remoteDisplayStatus(OrvaleRemoteDisplayManager& manager, const JsonObject&) {
  return [&manager] { return methodResult(OrvaleRemoteDisplayStatus(manager)); };
}

MainBody remoteDisplayEnsure(OrvaleRemoteDisplayManager& manager, const JsonObject& params) {
  return [&manager, params] { return methodResult(OrvaleRemoteDisplayEnsure(manager, params)); };
}

MainBody remoteDisplayRelease(OrvaleRemoteDisplayManager& manager, const JsonObject& params) {
  return [&manager, params] { return methodResult(OrvaleRemoteDisplayRelease(manager, params)); };
}

}  // namespace deskhand
