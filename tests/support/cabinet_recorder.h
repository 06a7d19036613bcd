// The cabinet tests' callback for SetupIterateCabinetW: it records every
// notification with what it carries and answers as the test told it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace kvtest {

// What the callback saw, one entry per notification.
struct Seen {
    UINT notification = 0;
    std::wstring name;  // NameInCabinet, or CabinetFile for CABINETINFO
    std::wstring path;  // CabinetPath for CABINETINFO, Param2 for FILEINCABINET
    DWORD fileSize = 0;
    WORD dosDate = 0, dosTime = 0, dosAttribs = 0;
    bool targetWasEmpty = false;
    std::wstring target, source;
    UINT win32Error = 0;
};

// A callback that extracts into a folder unless told otherwise per member.
struct Recorder {
    std::wstring targetFolder = L"C:\\out";
    std::map<std::wstring, UINT> operation;          // by NameInCabinet; DOIT when absent
    std::map<std::wstring, std::wstring> targetFor;  // by NameInCabinet; folder + name when absent
    DWORD abortError = NO_ERROR;                     // written into Win32Error with FILEOP_ABORT
    UINT extractedAnswer = NO_ERROR;
    std::vector<Seen> seen;

    static UINT CALLBACK Callback(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2) {
        return static_cast<Recorder *>(context)->On(notification, param1, param2);
    }

    UINT On(UINT notification, UINT_PTR param1, UINT_PTR param2) {
        Seen entry;
        entry.notification = notification;
        if (notification == SPFILENOTIFY_CABINETINFO) {
            auto *info = reinterpret_cast<CABINET_INFO_W *>(param1);
            entry.name = info->CabinetFile;
            entry.path = info->CabinetPath;
            seen.push_back(entry);
            return NO_ERROR;
        }
        if (notification == SPFILENOTIFY_FILEINCABINET) {
            auto *info = reinterpret_cast<FILE_IN_CABINET_INFO_W *>(param1);
            entry.name = info->NameInCabinet;
            entry.path = reinterpret_cast<PCWSTR>(param2);
            entry.fileSize = info->FileSize;
            entry.dosDate = info->DosDate;
            entry.dosTime = info->DosTime;
            entry.dosAttribs = info->DosAttribs;
            entry.targetWasEmpty = info->FullTargetName[0] == L'\0';
            entry.win32Error = info->Win32Error;
            seen.push_back(entry);
            auto chosen = operation.find(entry.name);
            UINT answer = chosen == operation.end() ? FILEOP_DOIT : chosen->second;
            if (answer == FILEOP_ABORT) info->Win32Error = abortError;
            auto fixed = targetFor.find(entry.name);
            std::wstring target = fixed != targetFor.end() ? fixed->second : targetFolder + L"\\" + entry.name;
            size_t length = target.size() < MAX_PATH - 1 ? target.size() : MAX_PATH - 1;
            target.copy(info->FullTargetName, length);
            info->FullTargetName[length] = L'\0';
            return answer;
        }
        if (notification == SPFILENOTIFY_FILEEXTRACTED) {
            auto *paths = reinterpret_cast<FILEPATHS_W *>(param1);
            entry.target = paths->Target;
            entry.source = paths->Source;
            entry.win32Error = paths->Win32Error;
            seen.push_back(entry);
            return extractedAnswer;
        }
        return NO_ERROR;
    }

    std::vector<UINT> Notifications() const {
        std::vector<UINT> kinds;
        for (const Seen &entry : seen) kinds.push_back(entry.notification);
        return kinds;
    }
};

}  // namespace kvtest
