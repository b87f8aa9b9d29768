/*
 * Keeps attributes in insertion order, owns them and compares their names without regard to case.
 * The list's mutex is held while a method walks or changes the list, but not while a caller uses a
 * pointer it got from add, find or next. Such a pointer lasts only until its attribute is removed,
 * replaced or cleared.
 */
#include "NDAttributeList.h"

#include <strings.h>

#include <algorithm>

NDAttributeList::NDAttributeList() = default;
NDAttributeList::~NDAttributeList() = default;

// Takes ownership of pAttribute. One with the same name is deleted and its position reused, so
// older pointers to it become invalid.
int NDAttributeList::add(NDAttribute *pAttribute)
{
    if (!pAttribute)
        return ND_ERROR;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &a : attributes_) {
        if (strcasecmp(a->getName(), pAttribute->getName()) == 0) {
            a.reset(pAttribute);
            return ND_SUCCESS;
        }
    }
    attributes_.emplace_back(pAttribute);
    return ND_SUCCESS;
}

// Updates an existing attribute in place, unlike the overload above, so pointers to it stay valid
// and its description and source are kept.
NDAttribute *NDAttributeList::add(const char *pName, const char *pDescription,
                                  NDAttrDataType_t dataType, const void *pValue)
{
    if (!pName)
        return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &a : attributes_) {
        if (strcasecmp(a->getName(), pName) == 0) {
            a->setValue(dataType, pValue);
            return a.get();
        }
    }
    attributes_.emplace_back(
        new NDAttribute(pName, pDescription, NDAttrSourceDriver, "", dataType, pValue));
    return attributes_.back().get();
}

NDAttribute *NDAttributeList::find(const char *pName)
{
    if (!pName)
        return nullptr;
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto &a : attributes_)
        if (strcasecmp(a->getName(), pName) == 0)
            return a.get();
    return nullptr;
}

// Null starts the walk; the last attribute or an unknown pointer ends it with null.
NDAttribute *NDAttributeList::next(NDAttribute *pAttribute)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!pAttribute)
        return attributes_.empty() ? nullptr : attributes_.front().get();
    // Writing i + 1 avoids the wrap that size() - 1 would give for an empty list.
    for (size_t i = 0; i + 1 < attributes_.size(); i++)
        if (attributes_[i].get() == pAttribute)
            return attributes_[i + 1].get();
    return nullptr;
}

int NDAttributeList::count()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(attributes_.size());
}

int NDAttributeList::remove(const char *pName)
{
    if (!pName)
        return ND_ERROR;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find_if(attributes_.begin(), attributes_.end(),
                           [pName](const auto &a) { return strcasecmp(a->getName(), pName) == 0; });
    if (it == attributes_.end())
        return ND_ERROR;
    attributes_.erase(it);
    return ND_SUCCESS;
}

int NDAttributeList::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    attributes_.clear();
    return ND_SUCCESS;
}

int NDAttributeList::copy(NDAttributeList *pOut)
{
    if (!pOut || pOut == this)
        return ND_ERROR;
    // Duplicates are made under this list's lock and added after it is dropped, so the two locks
    // are never held together and opposite copies cannot deadlock. Attributes of pOut with other
    // names remain.
    std::vector<NDAttribute *> copies;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto &a : attributes_)
            copies.push_back(new NDAttribute(*a));
    }
    for (NDAttribute *a : copies)
        pOut->add(a);
    return ND_SUCCESS;
}

void NDAttributeList::report(FILE *fp, int details)
{
    std::lock_guard<std::mutex> guard(mutex_);
    fprintf(fp, "  %d attributes\n", static_cast<int>(attributes_.size()));
    for (auto &a : attributes_)
        a->report(fp, details);
}
