// The program's version and the keys of its version block. The CMake project version mirrors these.
#pragma once

namespace tavrel::version {

inline constexpr int kMajor = 0;
inline constexpr int kMinor = 3;
inline constexpr int kBuild = 0;
inline constexpr int kRevision = 2;

inline constexpr const char* kFileVersion = "0.03.0002";
inline constexpr const char* kProductVersion = "0.03.0002";
inline constexpr const char* kFileDescription = "Repair and Compact a Database by Commandline  ";
inline constexpr const char* kComments =
    "Simple Usage : Tavrel <Access-File>  Example : Tavrel C:\\DATA\\DB.MDB";
inline constexpr const char* kInternalName = "Tavrel";
inline constexpr const char* kOriginalFilename = "Tavrel.exe";
inline constexpr const char* kCompanyName = "The Tavrel developers";
inline constexpr const char* kLegalCopyright = "Copyright (C) The Tavrel developers";
inline constexpr const char* kProductName = "Tavrel";

}  // namespace tavrel::version
