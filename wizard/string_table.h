// The wizard library's string table: the texts of its pages, dialog and
// message boxes by resource id. The texts are the product's strings and stay
// exactly as they are, typing errors included.
#pragma once

#include <QString>

namespace tessera::wizard {

inline constexpr int kStrCaption = 7000;
inline constexpr int kStrConfirmDelete = 7001;
inline constexpr int kStrFirstResultText = 7022;  // 7022..7037: codes 1200..1215
inline constexpr int kStrNextButton = 7040;
inline constexpr int kStrFinishButton = 7041;
inline constexpr int kStrPageTitle = 7042;
inline constexpr int kStrPageSubtitle = 7043;
inline constexpr int kStrCancelQuestion = 7044;
inline constexpr int kStrDeviceDetail = 7050;
inline constexpr int kStrNotConfigured = 7052;
inline constexpr int kStrCleaningSlotNotLast = 7053;
inline constexpr int kStrTwoDrives = 7054;
inline constexpr int kStrSlotRange = 7055;
inline constexpr int kStrPartlySplit = 7056;
inline constexpr int kStrNoVirtualLibrary = 7057;
inline constexpr int kStrUnknownError = 7058;
inline constexpr int kStrLimitReached = 7059;  // code 1216

// The string with that id; empty when the table has none.
QString LoadString(int id);

}  // namespace tessera::wizard
