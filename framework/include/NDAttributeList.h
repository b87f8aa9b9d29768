/* NDAttributeList: the attributes of an array, looked up by name (case does
 * not matter). Thread-safe; find() results stay valid until the attribute is
 * removed or the list cleared. */
#ifndef NDATTRIBUTELIST_H
#define NDATTRIBUTELIST_H

#include <stdio.h>

#include <memory>
#include <mutex>
#include <vector>

#include "NDAttribute.h"

class NDAttributeList {
public:
    NDAttributeList();
    ~NDAttributeList();
    NDAttributeList(const NDAttributeList &) = delete;
    NDAttributeList &operator=(const NDAttributeList &) = delete;

    /* Takes ownership. An attribute of the same name is replaced. ND_SUCCESS. */
    int add(NDAttribute *pAttribute);
    /* Adds an attribute, or sets the type and value of the one of that name.
     * Returns the attribute. */
    NDAttribute *add(const char *pName, const char *pDescription, NDAttrDataType_t dataType,
                     const void *pValue);
    NDAttribute *find(const char *pName);
    /* Iteration in the order of adding: next(null) is the first, null at the end. */
    NDAttribute *next(NDAttribute *pAttribute);
    int count();
    int remove(const char *pName); /* ND_ERROR when there is none of that name */
    int clear();
    /* Adds copies of every attribute to pOut (replacing those of the same name). */
    int copy(NDAttributeList *pOut);
    void report(FILE *fp, int details);

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<NDAttribute>> attributes_;
};

#endif
