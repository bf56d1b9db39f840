/*
 * Turns the single entry of an add's file data list into MIF text, taken either from the entry
 * itself or from a file that the entry names. ReadFileData checks the list, picks the case by file
 * type and hands a name on to ReadNamedFile, which opens the file relative to the provider's
 * folder and checks the open descriptor before it reads. Output text is meaningful only with kOk,
 * since a read that fails midway leaves the part already read.
 */
#include "provider/file_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "provider/records.h"
#include "provider/status_codes.h"

namespace dmi::provider {
namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Refusing a leading dot also rules out "." and "..". An embedded NUL is refused because c_str()
// would end the name there, so another file than the one checked would be opened.
bool PlainName(const std::string &name) {
    return !name.empty() && name.size() <= 255 && name[0] != '.' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

DmiErrorStatus ReadNamedFile(const std::filesystem::path &directory, const std::string &name,
                             std::size_t maxBytes, std::string *text, std::string *error) {
    if (directory.empty()) {
        *error = "this provider reads no files by name";
        return status::kInvalidFileType;
    }
    if (!PlainName(name)) {
        *error = "a file name must be a plain name in the provider's MIF folder";
        return status::kFileError;
    }
    Descriptor folder{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    Descriptor file;
    // Opening relative to the folder's descriptor keeps the lookup in that folder even if its path
    // is renamed meanwhile. O_NOFOLLOW makes a symbolic link fail, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before the regular file test below can reject it.
    if (folder.fd >= 0) file.fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = "cannot read \"" + name + "\"";
        return status::kFileError;
    }
    // A second name (a hard link put in the folder) would open whatever the provider may read.
    if (info.st_nlink != 1 || (info.st_uid != ::geteuid() && info.st_uid != 0)) {
        *error = "\"" + name + "\" is not a file of the provider's MIF folder: it must have one link and belong to the "
                 "provider's user or root";
        return status::kFileError;
    }
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) {
        *error = "\"" + name + "\" is larger than " + std::to_string(maxBytes) + " octets";
        return status::kFileError;
    }
    text->clear();
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            *error = "cannot read \"" + name + "\"";
            return status::kFileError;
        }
        if (got == 0) return status::kOk;
        // Checked again at each block, because the file can grow after fstat. With maxBytes 10000,
        // blocks of 8192 and 1808 octets are accepted, and one octet more is refused.
        if (text->size() + static_cast<std::size_t>(got) > maxBytes) {
            *error = "\"" + name + "\" is larger than " + std::to_string(maxBytes) + " octets";
            return status::kFileError;
        }
        text->append(buffer, static_cast<std::size_t>(got));
    }
}

bool Listed(std::initializer_list<DmiFileType> types, DmiFileType type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

} // namespace

DmiErrorStatus ReadFileData(const DmiFileDataList *list, const FileTypes &types,
                            const std::filesystem::path &directory, std::size_t maxBytes,
                            std::string *text, std::string *error) {
    if (!list || list->size != 1 || !list->list) return status::kIllFormedCommand;
    const DmiFileDataInfo &entry = list->list[0];
    // A type present in both lists counts as text, since the data list is consulted first.
    bool data = Listed(types.data, entry.fileType);
    if (!data && !Listed(types.names, entry.fileType)) return status::kInvalidFileType;
    std::optional<std::string> content = ReadText(entry.fileData);
    if (!content) return status::kIllFormedCommand;
    if (data) {
        *text = std::move(*content);
        return status::kOk;
    }
    return ReadNamedFile(directory, *content, maxBytes, text, error);
}

} // namespace dmi::provider
