#include "provider/store.h"

#include <sqlite3.h>

namespace dmi::provider {
namespace {

struct Statement {
    sqlite3_stmt *handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

const char *kSchema =
    "CREATE TABLE IF NOT EXISTS components ("
    " id INTEGER PRIMARY KEY, kind INTEGER NOT NULL, source_file TEXT NOT NULL, mif BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS languages ("
    " comp_id INTEGER NOT NULL, language BLOB NOT NULL, mif BLOB NOT NULL,"
    " PRIMARY KEY (comp_id, language));";

std::string Column(sqlite3_stmt *statement, int column) {
    const void *bytes = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    return bytes ? std::string(static_cast<const char *>(bytes), static_cast<std::size_t>(size)) : std::string();
}

} // namespace

std::unique_ptr<Store> Store::Open(const std::string &path, std::string *error) {
    sqlite3 *db = nullptr;
    int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (opened != SQLITE_OK) {
        *error = db ? sqlite3_errmsg(db) : "cannot open the store";
        sqlite3_close(db);
        return nullptr;
    }
    char *message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = message ? message : "cannot set up the store";
        sqlite3_free(message);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 2000);
    return std::unique_ptr<Store>(new Store(db));
}

Store::~Store() { sqlite3_close(db_); }

// Texts bind first, then numbers, to ?1, ?2, ... in that order.
bool Store::Run(const char *sql, const std::vector<std::string> &texts, const std::vector<long long> &numbers) {
    Statement statement;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement.handle, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return false;
    }
    int at = 1;
    for (const std::string &text : texts) {
        sqlite3_bind_blob(statement.handle, at++, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    for (long long number : numbers) sqlite3_bind_int64(statement.handle, at++, number);
    if (sqlite3_step(statement.handle) != SQLITE_DONE) {
        lastError_ = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

bool Store::SaveComponent(const StoredComponent &component) {
    return Run("INSERT OR REPLACE INTO components (source_file, mif, id, kind) VALUES (?1, ?2, ?3, ?4)",
               {component.sourceFile, component.mif},
               {component.id, component.kind == StoredComponent::Kind::kComponent ? 0 : 1});
}

bool Store::DeleteComponent(DmiId id) {
    if (!Run("BEGIN", {}, {})) return false;
    bool done = Run("DELETE FROM languages WHERE comp_id = ?1", {}, {id}) &&
                Run("DELETE FROM components WHERE id = ?1", {}, {id});
    Run(done ? "COMMIT" : "ROLLBACK", {}, {});
    return done;
}

bool Store::SaveLanguage(const StoredLanguage &language) {
    return Run("INSERT OR REPLACE INTO languages (language, mif, comp_id) VALUES (?1, ?2, ?3)",
               {language.language, language.mif}, {language.compId});
}

bool Store::DeleteLanguage(DmiId compId, const std::string &language) {
    return Run("DELETE FROM languages WHERE language = ?1 AND comp_id = ?2", {language}, {compId});
}

bool Store::LoadComponents(std::vector<StoredComponent> *components) {
    Statement statement;
    if (sqlite3_prepare_v2(db_, "SELECT id, kind, source_file, mif FROM components ORDER BY id", -1,
                           &statement.handle, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return false;
    }
    int step;
    while ((step = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        StoredComponent component;
        component.id = static_cast<DmiId>(sqlite3_column_int64(statement.handle, 0));
        component.kind = sqlite3_column_int(statement.handle, 1) == 0 ? StoredComponent::Kind::kComponent
                                                                       : StoredComponent::Kind::kBuiltInGroups;
        component.sourceFile = Column(statement.handle, 2);
        component.mif = Column(statement.handle, 3);
        components->push_back(std::move(component));
    }
    if (step != SQLITE_DONE) lastError_ = sqlite3_errmsg(db_);
    return step == SQLITE_DONE;
}

bool Store::LoadLanguages(std::vector<StoredLanguage> *languages) {
    Statement statement;
    if (sqlite3_prepare_v2(db_, "SELECT comp_id, language, mif FROM languages ORDER BY comp_id", -1,
                           &statement.handle, nullptr) != SQLITE_OK) {
        lastError_ = sqlite3_errmsg(db_);
        return false;
    }
    int step;
    while ((step = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        StoredLanguage language;
        language.compId = static_cast<DmiId>(sqlite3_column_int64(statement.handle, 0));
        language.language = Column(statement.handle, 1);
        language.mif = Column(statement.handle, 2);
        languages->push_back(std::move(language));
    }
    if (step != SQLITE_DONE) lastError_ = sqlite3_errmsg(db_);
    return step == SQLITE_DONE;
}

} // namespace dmi::provider
