/*
 * Text and binary formats of a statistics tree, and the binary reader.
 *
 * Binary format (integers little-endian, no padding):
 *   header:  u32 version (1), u32 reserved (0), u32 compression (0),
 *            u32 number of classes (below 255)
 *   classes: name (u8 length, bytes), u32 number of counters, counter
 *            names; a class's id is its position
 *   nodes, depth first, each parent before its children:
 *            u8 class id, name, counter descriptor (2 bits per counter:
 *            0 the counter is 0, 1/2/3 a u16/u32/u64 follows), the values
 *            of the non-zero counters, the children, u8 0xFF
 *
 * The reader takes bytes from files and from the network: every count and
 * length is bounded before it is used, and nesting is limited, so that a
 * crafted tree can neither exhaust the stack nor run past an allocation.
 */
#include "qrv/util/stats/libstats.h"

#include <string.h>

#include <atomic>

#include "qrv/util/debug/log.h"
#include "qrv/util/debug/memtrack.h"

#define QRV_STATS_VERSION  1
#define QRV_STATS_SENTINEL 0xFF

namespace {

// The fixed header is four u32 fields.
constexpr size_t kHeaderSize         = 16;
// The largest descriptor: 1024 counters at 2 bits each, four to a byte, is 256 bytes.
constexpr size_t kMaxDescriptorBytes = (QRV_STATS_COUNTERS_MAX + 3) / 4;

/* In front of the root that the reader returns: the classes it owns. */
struct qrv_stats_tree_header_t {
    qrv_stats_class_t **classes;
    uint64_t num_classes;
};
// The root node starts right after this record, so 16 bytes keeps the node at a multiple of 8 from
// the start of the allocation.
static_assert(sizeof(qrv_stats_tree_header_t) == 16);

// Rounds up to whole bytes at four 2-bit codes per byte: 5 counters need 2 bytes, and 0 counters
// need none.
size_t qrv_stats_descriptor_size(unsigned num_counters)
{
    return (num_counters + 3) / 4;
}

qrv_stats_children_sel_t qrv_stats_selected_children(int options)
{
    return (options & QRV_STATS_SERIALIZE_INACTVIVE) ? QRV_STATS_INACTIVE_CHILDREN
                                                     : QRV_STATS_ACTIVE_CHILDREN;
}

/* Text */

qrv_error_t qrv_stats_write_text(FILE *stream, qrv_stats_node_t *node, qrv_stats_children_sel_t sel,
                                 unsigned indent)
{
    qrv_stats_node_t *child;
    qrv_error_t status;

    // Each level indents by two spaces. The class name and node name are printed back to back,
    // then each counter one level deeper. Any failed write stops the walk with an I/O error.
    if (fprintf(stream, "%*s%s%s:\n", indent * 2, "", node->cls->name, node->name) < 0) {
        return QRV_ERR_IO_ERROR;
    }
    for (unsigned i = 0; i < node->cls->num_counters; ++i) {
        if (fprintf(stream, "%*s%s: %lu\n", indent * 2 + 2, "", node->cls->counter_names[i],
                    (unsigned long)node->counters[i]) < 0) {
            return QRV_ERR_IO_ERROR;
        }
    }
    // Children come from the list chosen by sel, so an inactive dump never descends through active
    // lists.
    list_for_each(child, &node->children[sel], list)
    {
        if ((status = qrv_stats_write_text(stream, child, sel, indent + 1)) != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

/* Binary writer */

struct qrv_stats_writer_t {
    FILE *stream;
    qrv_stats_children_sel_t sel;
    /* distinct classes in order of first appearance (their ids) */
    qrv_stats_class_t *classes[QRV_STATS_CLASSES_MAX];
    // This is also the next id to hand out. collect_classes keeps it below 255.
    unsigned num_classes;
    // Set by the first short write. After that every further write is skipped and the result is an
    // I/O error.
    bool failed;
    /* one node's counters as written; children are written after them */
    uint8_t descriptor[kMaxDescriptorBytes];
    // Holds one node's counter snapshot between the descriptor pass and the value pass. It is
    // reused by every node, because a node's values are written before its children are visited.
    qrv_stats_counter_t values[QRV_STATS_COUNTERS_MAX];
};

/* A linear search: trees use a handful of classes. Ids follow first
 * appearance, so that one tree always writes the same bytes. */
int qrv_stats_class_id(const qrv_stats_writer_t *writer, const qrv_stats_class_t *cls)
{
    for (unsigned i = 0; i < writer->num_classes; ++i) {
        if (writer->classes[i] == cls) {
            return (int)i;
        }
    }
    return -1;
}

// Gathers every class of the subtree depth first before any byte is written, because the header
// needs the class count and the class table precedes the nodes. Classes with more counters than
// the reader accepts are refused, so anything written can be read back.
qrv_error_t qrv_stats_collect_classes(qrv_stats_writer_t *writer, qrv_stats_node_t *node)
{
    qrv_stats_node_t *child;
    qrv_error_t status;

    if (qrv_stats_class_id(writer, node->cls) < 0) {
        if (node->cls->num_counters > QRV_STATS_COUNTERS_MAX) {
            qrv_error("statistics class '%s' has too many counters (%u)", node->cls->name,
                      node->cls->num_counters);
            return QRV_ERR_OUT_OF_RANGE;
        }
        // Ids must stay below 255 so that none equals the 0xFF sentinel. The writer stops at 254
        // classes, which matches the reader's check.
        if (writer->num_classes == QRV_STATS_CLASSES_MAX - 1) {
            qrv_error("too many statistics classes in one tree (%u)", writer->num_classes + 1);
            return QRV_ERR_OUT_OF_RANGE;
        }
        writer->classes[writer->num_classes++] = node->cls;
    }
    list_for_each(child, &node->children[writer->sel], list)
    {
        if ((status = qrv_stats_collect_classes(writer, child)) != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

void qrv_stats_write_bytes(qrv_stats_writer_t *writer, const void *data, size_t size)
{
    // Zero-length writes are skipped, because fwrite with an item size of 0 returns 0 and would
    // look like a failure.
    if (!writer->failed && (size > 0) && (fwrite(data, size, 1, writer->stream) != 1)) {
        writer->failed = true;
    }
}

void qrv_stats_write_uint(qrv_stats_writer_t *writer, uint64_t value, unsigned size)
{
    uint8_t bytes[8];

    // Emits the low size bytes, least significant first: 0x1234 with size 2 gives 34 12.
    for (unsigned i = 0; i < size; ++i) {
        bytes[i] = (uint8_t)(value >> (8 * i));
    }
    qrv_stats_write_bytes(writer, bytes, size);
}

/* Names are checked when their class is first used: at most 31 bytes. */
void qrv_stats_write_string(qrv_stats_writer_t *writer, const char *text)
{
    // strnlen caps the length at 255 so it fits the one-byte prefix. Checked class and counter
    // names are at most 31 bytes.
    size_t length = strnlen(text, UINT8_MAX);

    qrv_stats_write_uint(writer, length, 1);
    qrv_stats_write_bytes(writer, text, length);
}

// Picks the narrowest width for the value. 0 needs no bytes, 65535 fits a u16 (code 1), 65536
// needs a u32 (code 2), and anything above 4294967295 takes a u64 (code 3).
unsigned qrv_stats_value_code(qrv_stats_counter_t value)
{
    if (value == 0) {
        return 0;
    } else if (value <= UINT16_MAX) {
        return 1;
    } else if (value <= UINT32_MAX) {
        return 2;
    }
    return 3;
}

void qrv_stats_write_node(qrv_stats_writer_t *writer, qrv_stats_node_t *node)
{
    // Bytes per value, indexed by its 2-bit code.
    static const unsigned value_sizes[] = {0, 2, 4, 8};
    unsigned num_counters               = node->cls->num_counters;
    uint8_t *descriptor                 = writer->descriptor;
    qrv_stats_counter_t *values         = writer->values;
    qrv_stats_node_t *child;
    unsigned i;

    // collect_classes registered every class reachable through sel, so the id found here is never
    // -1 and fits one byte.
    qrv_stats_write_uint(writer, (unsigned)qrv_stats_class_id(writer, node->cls), 1);
    qrv_stats_write_string(writer, node->name);

    /* Counters change under the dump: read each once, so that the code and
     * the value written agree. */
    memset(descriptor, 0, qrv_stats_descriptor_size(num_counters));
    for (i = 0; i < num_counters; ++i) {
        values[i] =
            std::atomic_ref<qrv_stats_counter_t>(node->counters[i]).load(std::memory_order_relaxed);
        // Counter i takes bits 2*(i%4) of byte i/4. For example, counter 5 holding 70000 puts code
        // 2 in bits 2-3 of byte 1.
        descriptor[i / 4] |= qrv_stats_value_code(values[i]) << (2 * (i % 4));
    }
    qrv_stats_write_bytes(writer, descriptor, qrv_stats_descriptor_size(num_counters));
    // Values follow the whole descriptor in counter order, and zero counters contribute no bytes.
    for (i = 0; i < num_counters; ++i) {
        qrv_stats_write_uint(writer, values[i], value_sizes[qrv_stats_value_code(values[i])]);
    }

    // Children are written recursively after the parent's counters, when the shared descriptor and
    // value buffers are free again.
    list_for_each(child, &node->children[writer->sel], list)
    {
        qrv_stats_write_node(writer, child);
    }
    // The 0xFF byte ends this node's child list at the spot where the reader expects a class id.
    qrv_stats_write_uint(writer, QRV_STATS_SENTINEL, 1);
}

qrv_error_t qrv_stats_write_binary(FILE *stream, qrv_stats_node_t *root,
                                   qrv_stats_children_sel_t sel)
{
    qrv_stats_writer_t *writer;
    qrv_error_t status;

    /* The class table is too large for the stack of a dumping thread */
    writer = static_cast<qrv_stats_writer_t *>(qrv_malloc(sizeof(*writer), "stats writer"));
    if (writer == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    writer->stream      = stream;
    writer->sel         = sel;
    writer->num_classes = 0;
    writer->failed      = false;

    // An error here returns before anything reaches the stream.
    status = qrv_stats_collect_classes(writer, root);
    if (status != QRV_OK) {
        goto out;
    }

    qrv_stats_write_uint(writer, QRV_STATS_VERSION, 4);
    qrv_stats_write_uint(writer, 0, 4); /* reserved */
    qrv_stats_write_uint(writer, 0, 4); /* compression */
    qrv_stats_write_uint(writer, writer->num_classes, 4);
    for (unsigned i = 0; i < writer->num_classes; ++i) {
        qrv_stats_write_string(writer, writer->classes[i]->name);
        qrv_stats_write_uint(writer, writer->classes[i]->num_counters, 4);
        for (unsigned j = 0; j < writer->classes[i]->num_counters; ++j) {
            qrv_stats_write_string(writer, writer->classes[i]->counter_names[j]);
        }
    }
    qrv_stats_write_node(writer, root);
    // Write errors are reported only through the sticky flag, not checked call by call.
    status = writer->failed ? QRV_ERR_IO_ERROR : QRV_OK;

out:
    qrv_free(writer);
    return status;
}

/* Binary reader */

struct qrv_stats_reader_t {
    FILE *stream;
    qrv_stats_class_t **classes;
    unsigned num_classes;
    uint8_t descriptor[kMaxDescriptorBytes];
};

// A zero size succeeds without reading, because fread would return 0 for it.
bool qrv_stats_read_bytes(qrv_stats_reader_t *reader, void *data, size_t size)
{
    return (size == 0) || (fread(data, size, 1, reader->stream) == 1);
}

// Assembles size little-endian bytes into value. Size 0 yields 0 without consuming input.
bool qrv_stats_read_uint(qrv_stats_reader_t *reader, uint64_t *value, unsigned size)
{
    uint8_t bytes[8];

    if (!qrv_stats_read_bytes(reader, bytes, size)) {
        return false;
    }
    *value = 0;
    for (unsigned i = 0; i < size; ++i) {
        *value |= (uint64_t)bytes[i] << (8 * i);
    }
    return true;
}

qrv_error_t qrv_stats_premature_end()
{
    qrv_error("Error parsing statistics - premature end of stream");
    return QRV_ERR_MESSAGE_TRUNCATED;
}

/* An owned, terminated copy of a short string. */
qrv_error_t qrv_stats_read_string(qrv_stats_reader_t *reader, char **p_text)
{
    uint64_t length;
    char *text;

    // The length is one byte, so no string allocates or reads more than 255 bytes.
    if (!qrv_stats_read_uint(reader, &length, 1)) {
        return qrv_stats_premature_end();
    }
    text = static_cast<char *>(qrv_malloc(length + 1, "stats name"));
    if (text == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    if (!qrv_stats_read_bytes(reader, text, length)) {
        qrv_free(text);
        return qrv_stats_premature_end();
    }
    // The stream carries no terminator, so one is added here.
    text[length] = '\0';
    *p_text      = text;
    return QRV_OK;
}

// Accepts null, so slots that were never filled can be passed.
void qrv_stats_class_free(qrv_stats_class_t *cls)
{
    if (cls == nullptr) {
        return;
    }
    for (unsigned i = 0; i < cls->num_counters; ++i) {
        qrv_free(const_cast<char *>(cls->counter_names[i]));
    }
    qrv_free(const_cast<char *>(cls->name));
    qrv_free(cls);
}

void qrv_stats_classes_free(qrv_stats_class_t **classes, unsigned num_classes)
{
    for (unsigned i = 0; i < num_classes; ++i) {
        qrv_stats_class_free(classes[i]);
    }
    qrv_free(classes);
}

qrv_error_t qrv_stats_read_class(qrv_stats_reader_t *reader, qrv_stats_class_t **p_cls)
{
    qrv_stats_class_t *cls;
    uint64_t num_counters;
    qrv_error_t status;
    char **names;
    char *name;

    if ((status = qrv_stats_read_string(reader, &name)) != QRV_OK) {
        return status;
    }
    if (!qrv_stats_read_uint(reader, &num_counters, 4)) {
        status = qrv_stats_premature_end();
        goto err_free_name;
    }
    // Bounding the count before allocating stops a crafted value from requesting a huge block. It
    // also keeps the descriptor within its 256-byte buffer.
    if (num_counters > QRV_STATS_COUNTERS_MAX) {
        qrv_error("Error parsing statistics - invalid num counters (%lu)",
                  (unsigned long)num_counters);
        status = QRV_ERR_OUT_OF_RANGE;
        goto err_free_name;
    }

    /* The names right behind the record, in the same allocation */
    cls = static_cast<qrv_stats_class_t *>(
        qrv_calloc(1, sizeof(*cls) + num_counters * sizeof(char *), "stats class"));
    if (cls == nullptr) {
        status = QRV_ERR_NO_MEMORY;
        goto err_free_name;
    }
    // The names start right behind the record, so freeing the record also releases the array.
    names              = reinterpret_cast<char **>(cls + 1);
    cls->name          = name;
    cls->counter_names = names;
    // num_counters counts only the names read so far, so on failure class_free frees exactly those
    // and never touches an unread slot.
    for (cls->num_counters = 0; cls->num_counters < num_counters; ++cls->num_counters) {
        status = qrv_stats_read_string(reader, &names[cls->num_counters]);
        if (status != QRV_OK) {
            qrv_stats_class_free(cls);
            return status;
        }
    }
    *p_cls = cls;
    return QRV_OK;

err_free_name:
    qrv_free(name);
    return status;
}

qrv_error_t qrv_stats_read_header(qrv_stats_reader_t *reader)
{
    uint8_t bytes[kHeaderSize];
    uint64_t version, num_classes;
    qrv_error_t status;
    size_t nread;

    // Reads byte-wise to tell an empty stream (no tree, QRV_ERR_NO_ELEM) from a truncated header.
    nread = fread(bytes, 1, sizeof(bytes), reader->stream);
    if (nread == 0) {
        return QRV_ERR_NO_ELEM;
    } else if (nread < sizeof(bytes)) {
        return qrv_stats_premature_end();
    }

    // Bytes 4 to 11 (reserved and compression) are not checked.
    version = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | ((uint64_t)bytes[3] << 24);
    if (version != QRV_STATS_VERSION) {
        qrv_error("invalid file version");
        return QRV_ERR_UNSUPPORTED;
    }
    num_classes = bytes[12] | (bytes[13] << 8) | (bytes[14] << 16) | ((uint64_t)bytes[15] << 24);
    // The count must stay below 255 so that no class id equals the 0xFF sentinel.
    if (num_classes >= QRV_STATS_CLASSES_MAX) {
        qrv_error("invalid num classes");
        return QRV_ERR_OUT_OF_RANGE;
    }

    // Zeroed, so slots not yet read stay null.
    reader->classes = static_cast<qrv_stats_class_t **>(
        qrv_calloc(num_classes + 1, sizeof(*reader->classes), "stats classes"));
    if (reader->classes == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    // On failure, num_classes counts only the classes read. The caller frees them through the
    // array left in the reader.
    for (reader->num_classes = 0; reader->num_classes < num_classes; ++reader->num_classes) {
        status = qrv_stats_read_class(reader, &reader->classes[reader->num_classes]);
        if (status != QRV_OK) {
            return status;
        }
    }
    return QRV_OK;
}

/* Frees the nodes below one that the reader made. Depth is bounded by the
 * reader. */
void qrv_stats_node_free_children(qrv_stats_node_t *node)
{
    qrv_stats_node_t *child, *tmp;

    // Both child lists are freed, though the reader links children only into the active one.
    for (auto &children : node->children) {
        // list_for_each_safe fetches the next link before the child is freed.
        list_for_each_safe(child, tmp, &children, list)
        {
            qrv_stats_node_free_children(child);
            qrv_free(child);
        }
    }
}

qrv_stats_node_t *qrv_stats_tree_root(qrv_stats_tree_header_t *header)
{
    // The root sits right after the header in one allocation. This and qrv_stats_tree_header
    // convert between the two, so they apply only to a root the reader made.
    return reinterpret_cast<qrv_stats_node_t *>(header + 1);
}

qrv_stats_tree_header_t *qrv_stats_tree_header(qrv_stats_node_t *root)
{
    return reinterpret_cast<qrv_stats_tree_header_t *>(root) - 1;
}

/* The counters: descriptor, then the values it announces. */
qrv_error_t qrv_stats_read_counters(qrv_stats_reader_t *reader, qrv_stats_node_t *node)
{
    static const unsigned value_sizes[] = {0, 2, 4, 8};
    unsigned num_counters               = node->cls->num_counters;
    uint64_t value;
    unsigned code;

    // The whole descriptor comes first. Its size follows from the class already read and is at
    // most 256 bytes.
    if (!qrv_stats_read_bytes(reader, reader->descriptor,
                              qrv_stats_descriptor_size(num_counters))) {
        return qrv_stats_premature_end();
    }
    for (unsigned i = 0; i < num_counters; ++i) {
        // Extracts counter i's 2-bit code; counter 5 reads bits 2-3 of byte 1.
        code = (reader->descriptor[i / 4] >> (2 * (i % 4))) & 3;
        if (!qrv_stats_read_uint(reader, &value, value_sizes[code])) {
            return qrv_stats_premature_end();
        }
        node->counters[i] = (code == 0) ? 0 : value;
    }
    return QRV_OK;
}

/*
 * One node and its children, or null at a sentinel (the end of the parent's
 * children). The root (depth 0) is allocated with the tree header in front.
 */
qrv_error_t qrv_stats_read_node(qrv_stats_reader_t *reader, unsigned depth,
                                qrv_stats_node_t **p_node)
{
    qrv_stats_tree_header_t *header = nullptr;
    // Node names are at most 30 bytes, and the length is checked before they are read into this
    // buffer.
    uint8_t name[QRV_STATS_NODE_NAME_MAX];
    qrv_stats_node_t *node, *child;
    uint64_t class_id, name_length;
    qrv_stats_class_t *cls;
    qrv_error_t status;
    size_t size;

    *p_node = nullptr;
    if (!qrv_stats_read_uint(reader, &class_id, 1)) {
        return qrv_stats_premature_end();
    }
    // The sentinel is tested before the class range, since 0xFF is never a valid id.
    if (class_id == QRV_STATS_SENTINEL) {
        return QRV_OK;
    }
    if (class_id >= reader->num_classes) {
        qrv_error("Error parsing statistics - invalid class id %lu (%u classes)",
                  (unsigned long)class_id, reader->num_classes);
        return QRV_ERR_OUT_OF_RANGE;
    }
    // Depth is checked after the sentinel, so a node at depth 63 can still end its child list.
    // Nodes at depth 64 or deeper are refused, which bounds the recursion.
    if (depth >= QRV_STATS_DEPTH_MAX) {
        qrv_error("Error parsing statistics - nodes nested deeper than %d", QRV_STATS_DEPTH_MAX);
        return QRV_ERR_OUT_OF_RANGE;
    }

    if (!qrv_stats_read_uint(reader, &name_length, 1)) {
        return qrv_stats_premature_end();
    }
    if (name_length > QRV_STATS_NODE_NAME_MAX) {
        qrv_error("Error parsing statistics - node name too long");
        return QRV_ERR_OUT_OF_RANGE;
    }
    if (!qrv_stats_read_bytes(reader, name, name_length)) {
        return qrv_stats_premature_end();
    }

    cls  = reader->classes[class_id];
    size = sizeof(*node) + cls->num_counters * sizeof(node->counters[0]);
    // Only the root carries the tree header, which later owns the class table.
    if (depth == 0) {
        header = static_cast<qrv_stats_tree_header_t *>(
            qrv_malloc(sizeof(*header) + size, "stats node"));
        node = (header == nullptr) ? nullptr : qrv_stats_tree_root(header);
    } else {
        node = static_cast<qrv_stats_node_t *>(qrv_malloc(size, "stats node"));
    }
    if (node == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }

    node->cls    = cls;
    node->parent = nullptr;
    memcpy(node->name, name, name_length);
    // node->name holds 32 bytes, so a 30-byte name plus its terminator fits.
    node->name[name_length] = '\0';
    // The lists are set up before any child is read, so err_free can walk them whatever fails.
    list_head_init(&node->list);
    list_head_init(&node->children[QRV_STATS_INACTIVE_CHILDREN]);
    list_head_init(&node->children[QRV_STATS_ACTIVE_CHILDREN]);

    if ((status = qrv_stats_read_counters(reader, node)) != QRV_OK) {
        goto err_free;
    }
    for (;;) {
        // A null child means the sentinel ended this node's children. An error at any depth
        // unwinds through every ancestor, and each frees its own subtree.
        if ((status = qrv_stats_read_node(reader, depth + 1, &child)) != QRV_OK) {
            goto err_free;
        }
        if (child == nullptr) {
            break;
        }
        child->parent = node;
        list_insert_before(&node->children[QRV_STATS_ACTIVE_CHILDREN], &child->list);
    }

    *p_node = node;
    return QRV_OK;

err_free:
    // Children already linked are freed first. Then whichever allocation holds the node is freed:
    // the header block for the root, or the node itself.
    qrv_stats_node_free_children(node);
    if (header != nullptr) {
        qrv_free(header);
    } else {
        qrv_free(node);
    }
    return status;
}

} // namespace

qrv_error_t qrv_stats_serialize(FILE *stream, qrv_stats_node_t *root, int options) noexcept
{
    qrv_stats_children_sel_t sel = qrv_stats_selected_children(options);

    // The binary form needs QRV_STATS_SERIALIZE_BINARY; otherwise text is written, and the
    // compress option is never looked at.
    if (options & QRV_STATS_SERIALIZE_BINARY) {
        return qrv_stats_write_binary(stream, root, sel);
    }
    return qrv_stats_write_text(stream, root, sel, 0);
}

qrv_error_t qrv_stats_deserialize(FILE *stream, qrv_stats_node_t **p_root) noexcept
{
    qrv_stats_reader_t *reader;
    qrv_stats_tree_header_t *header;
    qrv_stats_node_t *root;
    qrv_error_t status;

    reader = static_cast<qrv_stats_reader_t *>(qrv_malloc(sizeof(*reader), "stats reader"));
    if (reader == nullptr) {
        return QRV_ERR_NO_MEMORY;
    }
    reader->stream      = stream;
    reader->classes     = nullptr;
    reader->num_classes = 0;

    if ((status = qrv_stats_read_header(reader)) != QRV_OK) {
        goto err_free_classes;
    }
    // The root is read at depth 0, so it gets the tree header in front of it.
    if ((status = qrv_stats_read_node(reader, 0, &root)) != QRV_OK) {
        goto err_free_classes;
    }
    // A stream whose first node is a sentinel has no root.
    if (root == nullptr) {
        qrv_error("Error parsing statistics - misplaced sentinel");
        status = QRV_ERR_NO_MESSAGE;
        goto err_free_classes;
    }

    // The classes move into the header. From here on qrv_stats_free releases them, not the reader.
    header              = qrv_stats_tree_header(root);
    header->classes     = reader->classes;
    header->num_classes = reader->num_classes;
    *p_root             = root;
    qrv_free(reader);
    return QRV_OK;

err_free_classes:
    if (reader->classes != nullptr) {
        qrv_stats_classes_free(reader->classes, reader->num_classes);
    }
    qrv_free(reader);
    return status;
}

void qrv_stats_free(qrv_stats_node_t *root) noexcept
{
    // Takes only a root returned by qrv_stats_deserialize: it steps back to the header to free the
    // classes and the root's allocation.
    qrv_stats_tree_header_t *header = qrv_stats_tree_header(root);

    qrv_stats_node_free_children(root);
    qrv_stats_classes_free(header->classes, (unsigned)header->num_classes);
    qrv_free(header);
}
