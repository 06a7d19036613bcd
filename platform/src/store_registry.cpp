// Keys and values: the registry's rows in the store.
#include "store_internal.h"

#include <vector>

namespace kvp::store {

namespace {

std::vector<std::wstring_view> SplitPath(std::wstring_view path) {
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(L'\\', start);
        if (end == std::wstring_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// ---------------------------------------------------------------------------
// Keys.
// ERROR_SUCCESS while the key exists, ERROR_KEY_DELETED once it is gone, or
// the error of a store that cannot tell.
DWORD Present(Connection &connection, KeyId key) {
    Statement row(connection, kKeyRow);
    int rc = row.Bind(1, key).Step();
    if (rc == SQLITE_ROW) return ERROR_SUCCESS;
    return rc == SQLITE_DONE ? static_cast<DWORD>(ERROR_KEY_DELETED) : row.Error();
}

bool Exists(Connection &connection, KeyId key) { return Present(connection, key) == ERROR_SUCCESS; }

// A key that is gone makes every call on it fail with ERROR_KEY_DELETED.
DWORD MissingOr(Connection &connection, KeyId key, DWORD error) {
    DWORD present = Present(connection, key);
    return present == ERROR_SUCCESS ? error : present;
}

// Finds the child named `name` (any case); kNoKey when there is none.
DWORD FindChild(Connection &connection, KeyId parent, std::wstring_view name, KeyId *child) {
    Statement find(connection, kFindChild);
    int rc = find.Bind(1, parent).Bind(2, Folded(name)).Step();
    if (rc == SQLITE_ROW) {
        *child = find.Int(0);
        return ERROR_SUCCESS;
    }
    *child = kNoKey;
    return rc == SQLITE_DONE ? ERROR_SUCCESS : find.Error();
}

DWORD Resolve(Connection &connection, KeyId parent, std::wstring_view path, KeyId *key) {
    KeyId current = parent;
    for (std::wstring_view part : SplitPath(path)) {
        KeyId child = kNoKey;
        if (DWORD error = FindChild(connection, current, part, &child)) return error;
        if (child == kNoKey) return MissingOr(connection, current, ERROR_FILE_NOT_FOUND);
        current = child;
    }
    if (current == parent) {
        if (DWORD error = Present(connection, parent)) return error;
    }
    *key = current;
    return ERROR_SUCCESS;
}

bool IsRoot(KeyId key) { return key >= kHKLM && key <= kHKU; }

// Levels below the key's root: 0 for a root.
DWORD KeyDepth(Connection &connection, KeyId key, size_t *depth) {
    size_t levels = 0;
    for (KeyId current = key;; ++levels) {
        Statement row(connection, kKeyRow);
        int rc = row.Bind(1, current).Step();
        if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
        if (rc != SQLITE_ROW) return row.Error();
        current = row.Int(1);
        if (current == kNoKey) break;
    }
    *depth = levels;
    return ERROR_SUCCESS;
}

// The data column of `row` onto the end of `data`, as the value was set.
template <typename Bytes>
void DataOnto(const Statement &row, int column, Bytes *data) {
    const size_t at = data->size();
    const Statement::Bytes kept = row.ColumnBytes(column);
    if (kept.text) {
        data->resize(at + kept.size * sizeof(wchar_t));
        data->resize(at + DecodeUnitsInto(kept.data, kept.size, data->data() + at) * sizeof(wchar_t));
        return;
    }
    data->insert(data->end(), kept.data, kept.data + kept.size);
}

DWORD ReadValue(const Statement &row, Value *value) {
    value->name = row.Text(0);
    value->type = static_cast<DWORD>(row.Int(1));
    value->data.clear();
    DataOnto(row, 2, &value->data);
    return ERROR_SUCCESS;
}

// Entry `index` of a key's subkeys or values (`one`) read alone, its row
// handed to `use`.
template <typename Use>
DWORD ReadEntryAlone(KeyId key, DWORD index, Sql one, Use use) {
    return WithConnection([&](Connection &connection) -> DWORD {
        Statement row(connection, one);
        int rc = row.Bind(1, key).Bind(2, static_cast<int64_t>(index)).Step();
        if (rc == SQLITE_DONE) return MissingOr(connection, key, ERROR_NO_MORE_ITEMS);
        if (rc != SQLITE_ROW) return row.Error();
        use(row);
        return ERROR_SUCCESS;
    });
}

// Entry `index` of a key's subkeys, seen in place: from the thread's
// listing of that key when the cache is usable (read whole once, see
// ReadCache), else read alone into `*read` while a write is in progress
// somewhere.
DWORD EnumSubKey(KeyId key, DWORD index, std::wstring *read, std::wstring_view *name) {
    uint64_t generation = 0;
    ReadCache *cache = ReadCache::Usable(&generation) ? ThreadReadCache() : nullptr;
    if (cache == nullptr) {
        return ReadEntryAlone(key, index, kEnumKey, [&](const Statement &row) {
            *read = row.Text(0);
            *name = *read;
        });
    }
    ReadCache::Listings<ReadCache::SubKeyListing> &listings = cache->subKeys;
    ReadCache::SubKeyListing *found = listings.Find(key, generation);
    if (found == nullptr) {
        ReadCache::SubKeyListing listing;
        DWORD error = WithConnection([&](Connection &connection) -> DWORD {
            g_databaseReads.fetch_add(1, std::memory_order_relaxed);
            Statement rows(connection, kAllSubKeys);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) {
                listing.starts.push_back(listing.names.size());
                const Statement::Bytes name = rows.ColumnBytes(0);
                DecodeOnto(name.data, name.size, &listing.names);
            }
            if (rc != SQLITE_DONE) return rows.Error();
            DWORD present = listing.starts.empty() ? Present(connection, key) : ERROR_SUCCESS;
            if (present != ERROR_SUCCESS && present != ERROR_KEY_DELETED) return present;
            listing.keyExists = present == ERROR_SUCCESS;
            return ERROR_SUCCESS;
        });
        if (error != ERROR_SUCCESS) return error;
        found = listings.Make(key);
        *found = std::move(listing);
        found->key = key;
        found->generation = generation;
    }
    if (!found->keyExists) return ERROR_KEY_DELETED;
    if (index >= found->Size()) {
        // The end of the enumeration: the listing's memory goes back.
        listings.Drop(key);
        return ERROR_NO_MORE_ITEMS;
    }
    *name = found->At(index);
    return ERROR_SUCCESS;
}

// A key's values are listed a chunk at a time: a thread that enumerates a
// key of many values holds this many of them, in buffers that the next
// chunk reuses, rather than all of them.
constexpr size_t kValueChunk = 1024;

// A row of name, type, data and id onto the end of a values listing: the
// name decoded into its names, the data copied into its data. The row's id
// is what the next chunk is read after, so it is taken only from a chunk's
// last row.
void AddValue(const Statement &row, ReadCache::ValueListing *listing) {
    ReadCache::ValueListing::Entry entry;
    entry.nameAt = listing->names.size();
    const Statement::Bytes name = row.ColumnBytes(0);
    DecodeOnto(name.data, name.size, &listing->names);
    entry.nameSize = listing->names.size() - entry.nameAt;
    entry.type = static_cast<DWORD>(row.Int(1));
    entry.dataAt = listing->data.size();
    DataOnto(row, 2, &listing->data);
    entry.dataSize = listing->data.size() - entry.dataAt;
    listing->entries.push_back(entry);
    if (listing->entries.size() == kValueChunk) listing->lastId = row.Int(3);
}

// Where a chunk of a key's values lay: its first value's number, how many,
// whether no values follow, the row of its last one.
struct ChunkPlace {
    size_t first = 0;
    size_t size = 0;
    bool atEnd = false;
    int64_t lastId = 0;
};

// The chunk of `key`'s values that holds `index`, read into `chunk` (its
// buffers emptied first): the one after `previous` when the enumeration
// goes on past it (read after its last row, so a long enumeration never
// counts rows it has passed), else the one that starts at `index`, or that
// ends there for an enumeration that goes backwards.
DWORD ReadValueChunk(KeyId key, DWORD index, const ChunkPlace *previous, ReadCache::ValueListing *chunk) {
    const bool next = previous != nullptr && !previous->atEnd && index == previous->first + previous->size;
    size_t first = index;
    if (next) {
        first = previous->first + previous->size;
    } else if (previous != nullptr && index < previous->first) {
        first = index + 1 >= kValueChunk ? index + 1 - kValueChunk : 0;
    }
    chunk->entries.clear();
    chunk->names.clear();
    chunk->data.clear();
    return WithConnection([&](Connection &connection) -> DWORD {
        g_databaseReads.fetch_add(1, std::memory_order_relaxed);
        Statement rows(connection, next ? kValuesAfter : kValuesFrom);
        rows.Bind(1, key).Bind(2, next ? previous->lastId : static_cast<int64_t>(first));
        int rc = rows.Bind(3, static_cast<int64_t>(kValueChunk)).Step();
        for (; rc == SQLITE_ROW; rc = rows.Step()) AddValue(rows, chunk);
        if (rc != SQLITE_DONE) return rows.Error();
        DWORD present = chunk->entries.empty() ? Present(connection, key) : ERROR_SUCCESS;
        if (present != ERROR_SUCCESS && present != ERROR_KEY_DELETED) return present;
        chunk->keyExists = present == ERROR_SUCCESS;
        chunk->first = first;
        chunk->atEnd = chunk->entries.size() < kValueChunk;
        return ERROR_SUCCESS;
    });
}

}  // namespace

DWORD OpenKey(KeyId parent, std::wstring_view path, KeyId *key) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedRead('o', parent, path, &own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) { return Resolve(connection, parent, path, &read->key); });
    });
    if (answer.error == ERROR_SUCCESS) *key = answer.key;
    return answer.error;
}

DWORD CreateKey(KeyId parent, std::wstring_view path, KeyId *key, DWORD *disposition) {
    std::vector<std::wstring_view> parts = SplitPath(path);
    for (std::wstring_view part : parts) {
        if (part.size() > kMostKeyNameChars) return ERROR_INVALID_PARAMETER;
    }
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Present(connection, parent)) return error;
        KeyId current = parent;
        DWORD outcome = REG_OPENED_EXISTING_KEY;
        size_t depth = 0;  // of `current`, known once a level is to be made
        for (std::wstring_view part : parts) {
            KeyId child = kNoKey;
            if (outcome == REG_OPENED_EXISTING_KEY) {
                if (DWORD error = FindChild(connection, current, part, &child)) return error;
            }
            if (child == kNoKey) {
                if (outcome == REG_OPENED_EXISTING_KEY) {
                    if (DWORD error = KeyDepth(connection, current, &depth)) return error;
                }
                if (++depth > kMostKeyDepth) return ERROR_INVALID_PARAMETER;
                Statement insert(connection, kInsertKey);
                if (DWORD error = insert.Bind(1, current).Bind(2, Encode(part)).Bind(3, Folded(part)).Run())
                    return error;
                child = sqlite3_last_insert_rowid(connection.db);
                outcome = REG_CREATED_NEW_KEY;
            }
            current = child;
        }
        *key = current;
        if (disposition != nullptr) *disposition = outcome;
        return ERROR_SUCCESS;
    });
}

DWORD DeleteKey(KeyId parent, std::wstring_view path) {
    return Write([&](Connection &connection) -> DWORD {
        KeyId key = kNoKey;
        if (DWORD error = Resolve(connection, parent, path, &key)) return error;
        if (IsRoot(key)) return ERROR_ACCESS_DENIED;
        Statement children(connection, kHasChildren);
        int rc = children.Bind(1, key).Step();
        if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
        if (rc != SQLITE_DONE) return children.Error();
        if (DWORD error = Statement(connection, kDeleteKeyValues).Bind(1, key).Run()) return error;
        return Statement(connection, kDeleteKeyRow).Bind(1, key).Run();
    });
}

DWORD DeleteTree(KeyId parent, std::wstring_view path) {
    return Write([&](Connection &connection) -> DWORD {
        KeyId key = kNoKey;
        if (DWORD error = Resolve(connection, parent, path, &key)) return error;
        if (IsRoot(key)) return ERROR_ACCESS_DENIED;
        if (DWORD error = Statement(connection, kDeleteTreeValues).Bind(1, key).Run()) return error;
        return Statement(connection, kDeleteTreeKeys).Bind(1, key).Run();
    });
}

bool KeyExists(KeyId key) {
    CachedAnswer own;
    // A store that cannot be read answers "no", and that answer is not kept.
    const CachedAnswer &answer = CachedRead('e', key, {}, &own, [&](CachedAnswer *read) -> DWORD {
        return WithConnection([&](Connection &connection) -> DWORD {
            read->exists = Exists(connection, key);
            return ERROR_SUCCESS;
        });
    });
    return answer.exists;
}

DWORD KeyName(KeyId key, std::wstring *name) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedRead('n', key, {}, &own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kKeyRow);
            int rc = row.Bind(1, key).Step();
            if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
            if (rc != SQLITE_ROW) return row.Error();
            read->text = row.Text(0);
            return ERROR_SUCCESS;
        });
    });
    if (answer.error == ERROR_SUCCESS) *name = answer.text;
    return answer.error;
}

DWORD KeyPath(KeyId key, std::wstring *path) {
    return WithConnection([&](Connection &connection) -> DWORD {
        std::vector<std::wstring> names;
        for (KeyId current = key; current != kNoKey;) {
            Statement row(connection, kKeyRow);
            int rc = row.Bind(1, current).Step();
            if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
            if (rc != SQLITE_ROW) return row.Error();
            names.push_back(row.Text(0));
            current = row.Int(1);
        }
        std::wstring joined;
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!joined.empty()) joined += L'\\';
            joined += *name;
        }
        *path = std::move(joined);
        return ERROR_SUCCESS;
    });
}

namespace {

// The value read through the cache, seen in place (see CachedRead).
const CachedAnswer &CachedValue(KeyId key, std::wstring_view name, CachedAnswer *own) {
    return CachedRead('v', key, name, own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            Statement row(connection, kFindValue);
            int rc = row.Bind(1, key).Bind(2, Folded(name)).Step();
            if (rc == SQLITE_DONE) return MissingOr(connection, key, ERROR_FILE_NOT_FOUND);
            if (rc != SQLITE_ROW) return row.Error();
            return ReadValue(row, &read->value);
        });
    });
}

}  // namespace

DWORD QueryValue(KeyId key, std::wstring_view name, Value *value) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedValue(key, name, &own);
    if (answer.error == ERROR_SUCCESS) *value = answer.value;
    return answer.error;
}

DWORD QueryValueInPlace(KeyId key, std::wstring_view name, Value *read, ValueView *value) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedValue(key, name, &own);
    if (answer.error != ERROR_SUCCESS) return answer.error;
    const Value *seen = &answer.value;
    if (&answer == &own) {
        *read = std::move(own.value);
        seen = read;
    }
    *value = ValueView{seen->name, seen->type, seen->data.data(), seen->data.size()};
    return ERROR_SUCCESS;
}

DWORD SetValue(KeyId key, std::wstring_view name, DWORD type, const void *data, size_t size) {
    if (name.size() > kMostValueNameChars) return ERROR_INVALID_PARAMETER;
    const bool asText = KeptAsText(type, size);
    const std::string text = asText ? EncodeUnits(data, size / sizeof(wchar_t)) : std::string();
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Present(connection, key)) return error;
        Statement upsert(connection, kUpsertValue);
        upsert.Bind(1, key).Bind(2, Encode(name)).Bind(3, Folded(name)).Bind(4, static_cast<int64_t>(type));
        if (asText) return upsert.BindKept(5, text).Run();
        return upsert.BindBlob(5, data, size).Run();
    });
}

DWORD DeleteValue(KeyId key, std::wstring_view name) {
    return Write([&](Connection &connection) -> DWORD {
        if (DWORD error = Statement(connection, kDeleteValue).Bind(1, key).Bind(2, Folded(name)).Run()) return error;
        if (sqlite3_changes(connection.db) > 0) return ERROR_SUCCESS;
        return MissingOr(connection, key, ERROR_FILE_NOT_FOUND);
    });
}

DWORD EnumKeyInPlace(KeyId key, DWORD index, std::wstring *read, std::wstring_view *name) {
    return EnumSubKey(key, index, read, name);
}

DWORD EnumKey(KeyId key, DWORD index, std::wstring *name) {
    std::wstring read;
    std::wstring_view view;
    if (DWORD error = EnumSubKey(key, index, &read, &view)) return error;
    name->assign(view);
    return ERROR_SUCCESS;
}

// Entry `index` of a key's values: from the thread's listing of that key
// when the cache is usable (see ReadCache and ReadValueChunk), else read
// alone while a write is in progress somewhere.
DWORD EnumValueInPlace(KeyId key, DWORD index, Value *read, ValueView *value) {
    uint64_t generation = 0;
    ReadCache *cache = ReadCache::Usable(&generation) ? ThreadReadCache() : nullptr;
    if (cache == nullptr) {
        return ReadEntryAlone(key, index, kEnumValue, [&](const Statement &row) {
            ReadValue(row, read);
            *value = ValueView{read->name, read->type, read->data.data(), read->data.size()};
        });
    }
    ReadCache::Listings<ReadCache::ValueListing> &listings = cache->values;
    ReadCache::ValueListing *found = listings.Find(key, generation);
    auto holds = [index](const ReadCache::ValueListing &listing) {
        return index >= listing.first && index - listing.first < listing.Size();
    };
    if (found == nullptr || (!holds(*found) && !(found->atEnd && index >= found->first + found->Size()))) {
        ReadCache::ValueListing chunk;
        ChunkPlace previous;
        if (found != nullptr) {
            previous = ChunkPlace{found->first, found->Size(), found->atEnd, found->lastId};
            // The buffers of the chunk before go on to the next.
            chunk.entries.swap(found->entries);
            chunk.names.swap(found->names);
            chunk.data.swap(found->data);
        }
        DWORD error = ReadValueChunk(key, index, found != nullptr ? &previous : nullptr, &chunk);
        if (error != ERROR_SUCCESS) {
            listings.Drop(key);
            return error;
        }
        found = listings.Make(key);
        *found = std::move(chunk);
        found->key = key;
        found->generation = generation;
    }
    if (!found->keyExists) return ERROR_KEY_DELETED;
    if (!holds(*found)) {
        // The end of the enumeration: the listing's memory goes back.
        listings.Drop(key);
        return ERROR_NO_MORE_ITEMS;
    }
    *value = found->At(index - found->first);
    return ERROR_SUCCESS;
}

DWORD EnumValue(KeyId key, DWORD index, Value *value) {
    Value read;
    ValueView view;
    if (DWORD error = EnumValueInPlace(key, index, &read, &view)) return error;
    value->name.assign(view.name);
    value->type = view.type;
    value->data.assign(view.data, view.data + view.size);
    return ERROR_SUCCESS;
}

DWORD SubKeys(KeyId key, std::vector<std::wstring> *names) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedRead('k', key, {}, &own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            std::vector<std::wstring> found;
            Statement rows(connection, kAllSubKeys);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) found.push_back(rows.Text(0));
            if (rc != SQLITE_DONE) return rows.Error();
            if (found.empty()) {
                if (DWORD error = Present(connection, key)) return error;
            }
            read->names = std::move(found);
            return ERROR_SUCCESS;
        });
    });
    if (answer.error == ERROR_SUCCESS) *names = answer.names;
    return answer.error;
}

namespace {

// The key's values read through the cache, seen in place (see CachedRead).
const CachedAnswer &CachedValues(KeyId key, CachedAnswer *own) {
    return CachedRead('a', key, {}, own, [&](CachedAnswer *read) {
        return WithConnection([&](Connection &connection) -> DWORD {
            std::vector<Value> found;
            Statement rows(connection, kAllValues);
            int rc = rows.Bind(1, key).Step();
            for (; rc == SQLITE_ROW; rc = rows.Step()) {
                found.emplace_back();
                ReadValue(rows, &found.back());
            }
            if (rc != SQLITE_DONE) return rows.Error();
            if (found.empty()) {
                if (DWORD error = Present(connection, key)) return error;
            }
            read->values = std::move(found);
            return ERROR_SUCCESS;
        });
    });
}

}  // namespace

DWORD Values(KeyId key, std::vector<Value> *values) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedValues(key, &own);
    if (answer.error == ERROR_SUCCESS) *values = answer.values;
    return answer.error;
}

DWORD ValuesInPlace(KeyId key, std::vector<Value> *read, const std::vector<Value> **values) {
    CachedAnswer own;
    const CachedAnswer &answer = CachedValues(key, &own);
    if (answer.error != ERROR_SUCCESS) return answer.error;
    *values = &answer.values;
    if (&answer == &own) {
        *read = std::move(own.values);
        *values = read;
    }
    return ERROR_SUCCESS;
}

}  // namespace kvp::store
