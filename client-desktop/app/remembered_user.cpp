/*
 * Reads and writes the one-line file that names the remembered user. Neither direction lets a
 * standard exception out, so a broken file only means that nobody is remembered.
 */
#include "remembered_user.h"

#include <iostream>
#include <system_error>

#include "atomic_file.h"

namespace vesparo {

namespace fs = std::filesystem;

std::optional<QString> remembered_user(const fs::path& data_dir) {
    const fs::path path = data_dir / REMEMBERED_USER_FILE;
    std::error_code ec;
    // The size is checked before reading, so an oversized file is never loaded; a missing file
    // sets ec instead of throwing.
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0 || size > MAX_REMEMBERED_USER_BYTES) {
        return std::nullopt;
    }
    try {
        const QString user = QString::fromStdString(read_file(path)).trimmed();
        // A file of nothing but whitespace counts as no user.
        return user.isEmpty() ? std::nullopt : std::optional<QString>(user);
    } catch (const std::exception& e) {
        std::cout << "[login] cannot read the remembered user: " << e.what() << std::endl;
        return std::nullopt;
    }
}

void set_remembered_user(const fs::path& data_dir, const std::optional<QString>& user) {
    const fs::path path = data_dir / REMEMBERED_USER_FILE;
    try {
        if (user) {
            // The file is replaced atomically, so a failed write does not leave half a name.
            write_file_atomic(path, user->toStdString(), FilePermissions::OwnerOnly);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } catch (const std::exception& e) {
        std::cout << "[login] cannot store the remembered user: " << e.what() << std::endl;
    }
}

} // namespace vesparo
