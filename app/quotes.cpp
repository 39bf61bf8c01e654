/*
 * Deals out sayings in random order, like cards from a deck: next() draws from a pool, removes
 * what it drew, and refills the pool from quote_text() once it is empty. A saying therefore comes
 * back only after the pool has run out, though the last of one round may also open the next.
 */
#include "app/quotes.h"

#include "base/encoding.h"
#include "base/text_util.h"

namespace xq {

const std::string& quote_text()
{
    // Converted once, on the first call; later calls share the same string. The last saying has no
    // line break after it, since \r\n separates entries.
    static const std::string text = gbk("每一个作品，都是向世界打的一声招呼。\r\n"
                                        "今天多剪一条，明天就多一分底气。\r\n"
                                        "慢慢来，比较快；一直做，总会成。\r\n"
                                        "好的内容不怕晚，怕的是从不开始。\r\n"
                                        "把平凡的素材，剪成不平凡的故事。\r\n"
                                        "坚持本身，就是一种了不起的才华。\r\n"
                                        "灵感会迟到，但勤奋从不缺席。\r\n"
                                        "每一次点击开始，都是离目标更近一步。\r\n"
                                        "别急着看结果，先把过程做漂亮。\r\n"
                                        "小步快跑，日积月累就是一座山。\r\n"
                                        "你的认真，观众都看得见。\r\n"
                                        "今天的努力，是明天的流量。\r\n"
                                        "机器负责重复，你负责创意。\r\n"
                                        "做难而正确的事，路会越走越宽。\r\n"
                                        "一条视频的距离，就是从想法到行动。\r\n"
                                        "不为一时的热度，只为长久的热爱。\r\n"
                                        "风会停，浪会静，坚持的人会被看见。\r\n"
                                        "先完成，再完美。\r\n"
                                        "把时间交给值得的事，把结果交给时间。\r\n"
                                        "每个清晨都是重新出发的好时候。\r\n"
                                        "用心剪好每一帧，好运自然会来敲门。\r\n"
                                        "积累是最安静的力量。\r\n"
                                        "路虽远，行则将至；事虽难，做则必成。\r\n"
                                        "愿你的每一份付出，都有回响。");
    return text;
}

QuoteRotation::QuoteRotation()
    : m_random(std::random_device {}())
{
}

std::string QuoteRotation::next()
{
    if (m_pool.empty()) {
        m_pool = gbk_split(quote_text(), "\r\n");
    }
    // Both ends are inclusive: 24 sayings give 0 to 23, then 0 to 22. An empty pool would wrap
    // size() - 1, hence the refill first.
    std::uniform_int_distribution<size_t> pick(0, m_pool.size() - 1);
    const size_t k = pick(m_random);
    std::string quote = std::move(m_pool[k]);
    // Drops the moved-from slot, which could otherwise be drawn again.
    m_pool.erase(m_pool.begin() + static_cast<std::ptrdiff_t>(k));
    return quote;
}

} // namespace xq
