#pragma once
// Who the plug-in is: the names by which the app, hosts and installers find
// it. The bundle's Info.json (built from Info.json.in) repeats the factory.
namespace mirola::mic {

constexpr const char* kMirolaFactoryUUIDString = "0740C475-3ADB-4380-9C10-EF91CE4A9DAD";
constexpr const char* kBundleIdentifier = "ex.mirola.mic";
constexpr const char* kBundleName = "MirolaMic.driver";
constexpr const char* kDeviceName = "Mirola Mic";
constexpr const char* kDeviceUID = "ex.mirola.mic.device";
constexpr const char* kModelUID = "ex.mirola.mic.model";

}  // namespace mirola::mic
