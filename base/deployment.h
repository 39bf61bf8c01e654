/*
 * Holds the built-in values for the content host, the update server, the release key and the
 * category feeds, and declares the functions that place overrides in front of two of them. Code
 * that needs the content host or the update URL should call the function and not read the
 * constant, since the constant is only the last choice and skips any override. For the update URL
 * the order is the setter's text, the environment, the constant; for the content host it is the
 * environment, then the constant. The discovery name, the key and the feed table are used as
 * compiled in.
 */
#pragma once
// Deployment values: where the program finds its peers. Hosts that are not public are
// placeholders under the reserved .invalid domain until a real deployment supplies them.
// Tests point them at servers on 127.0.0.1 through environment overrides read once at start-up
// (see deployment.cpp); users never need them.

namespace xq::deployment {

// Content platform API host of the category feeds (override: XQ_MV_CONTENT_HOST).
inline constexpr const char* kContentApiHost = "api.content.invalid";
// Update server: the first fallback base URL and the discovery name (override: XQ_MV_UPDATE_BASE_URL).
inline constexpr const char* kUpdateFallbackBaseUrl = "https://update.xq-mv.invalid/";
// A bare host name, without the scheme and closing slash that the base URL above carries, so the
// two are not interchangeable. Both spell out the same host separately, so moving the update
// server means editing both constants. The functions below never touch this name: overriding the
// base URL through the environment or the setter leaves it as it is.
inline constexpr const char* kUpdateDiscoveryName = "update.xq-mv.invalid";

// The release public key (Ed25519, raw) that every manifest of the update server must be
// signed with. Its private half never leaves the release machine.
// clang-format off
inline constexpr unsigned char kReleasePublicKey[32] = {
    0x69, 0x81, 0x99, 0x6c, 0xe0, 0xea, 0x59, 0xa3, 0xf2, 0xd0, 0x09, 0xd2, 0x34, 0x45, 0x57, 0x9a,
    0x02, 0x4a, 0xed, 0xca, 0x15, 0x1d, 0x5d, 0xfd, 0x8b, 0x15, 0xfa, 0x24, 0x09, 0x9c, 0x21, 0xed,
};
// clang-format on

struct CategoryFeed {
    // Control texts are GBK, so this name must be converted before it is shown in a control or
    // compared with text read from one: 美食 takes six bytes in UTF-8 but four in GBK, and a direct
    // comparison would fail. The table is ordered like the category box, so a 0-based box index
    // picks its entry: 0 is 美食 and 6 is 娱乐. An index of -1, meaning nothing is selected, must be
    // caught before it is used on the table. Inserting or reordering entries shifts these
    // positions, so the box has to change in step.
    const char* name; // UTF-8
    // The scheme alone, without the colon and slashes. It is stored per feed because the entries
    // differ: 娱乐 uses http while the others use https. Code that builds a feed's URL must
    // therefore take it from the chosen entry and not assume one scheme for the whole table.
    const char* scheme;
    // Running this through a URL encoder again would spoil it, since the percent signs would
    // themselves be escaped and %2B would become %252B. In the table each token is written as
    // several adjacent string literals, which the compiler joins into one with nothing in between.
    // The breaks fall at a fixed width and can cut an escape in two: in the 美食 entry one piece
    // ends in % and the next starts with 2F. Keep the pieces in order and add no spaces or commas
    // between them, because a comma would start a new field.
    const char* token; // opaque, already percent-encoded, sent as stored
};

// The category feeds in the order the category box lists them.
// clang-format off
inline constexpr CategoryFeed kCategoryFeeds[] = {
    {"美食", "https",
     "uLiEmZ4kBNmta5cdjObDwdoqspDKPWcX%2FObjE%2B8LUoVjJS3vXoaRE71wrvo%2BMLR%2BI1w4MqUxecGVD5H1MY"
     "1t%2FHhdbF8tblvQtY%2BOETP7T8KDhUsA0IbGNQ1PiKG1dEe8Fj6%2F%2FW2%2B%2BA%2BBatiQlpyoKVuf1%2FMl"
     "PVQiD95WjLJbgrC23Eq5wBddVcNXL%2B8aUhTk1RxC8Q685PZd3VtTMzUG14zNn%2BR5vKpR4fjaRc%2BW4Cb4ZSmo"
     "NYX%2FGhsx6FF26E%2BOoC1TAEoYS8JvAuZIqnLs0zPPx1dafKJ%2Faq3x3eBVJzoNwv6P3KpwIQQt0lWgQTrcK6Jx"
     "uY3umAVe9VW1%2FmAPB5NfoVliPH%2BCBf6nGhxjjlOZVgNnex99ToU%2B8eetDGMPUxIyIEBItwp8zjz4WP%2BrQx"
     "SPxhPmvZH5JwiARKDv3ZpAVXijsDt8ukq9zraKhwbwvzVfJeG9dg0T8A1SZ%2B9Zml0O%2BogRjoYwMa5o%2B4u%2B"
     "myaZF1NnzHNjIUnnlh2%2BROJqRxN7C5ZmGBckqtOd8sGUnucnI4TY9Qoyjt5EPKXnIyl4qGt0xEdavBIVO0l%2Bv2"
     "0okCk86HDS7AuW9HqVnCwFXgJcPsxZbRyRsYFJIjp1nF9chQXi23sIORzkgxgqQz3YpTNXBMXSAtt87Pg5sdlNyOe%"
     "2FxSOSAZBXhTdP0olqFFxknJShdCBe6OKP2UQZZ6jdqaSMRP05aupe04lfNpar9jSW8nAW1PFGe%2BZX7XFgZBXaVW"
     "GP05a0%2F%2B%2B1MxiAeKpDt%2F%2BGJz%2By%2BI21B1xIRgTQ7ip%3D"},
    {"音乐", "https",
     "5iBiYX9lXrUhvkeKtQtJ1Si3jmvIj0zp0%2BBm7t7%2FcFGvp0yRfhQx8pm4oIU7ZaB7C%2BoxPukMKIh4WX5t0JrN"
     "1TxD6oO9OoT31Hp%2BbQugPGTKIAp1czip58FB7NjT%2Bu%2BmB2%2BC7pDk3Vu54IjP%2B7Js9L%2BJPXlu9KZlRY"
     "goMq5mdtxT30iLk5%2Bc58Ph395K9nmM8cqI8mwuz1mi%2BZhdfcICHDzeo0eKFYG1QLwAHUOMCjcOr1lRC%2BvpbQ"
     "Cl46OX7ICijBEVYa%2F6K1820091GYoHfv%2Bj3U%2BimjZBGoGHC9684w2PET8100SsmmoYOLL5TbmS7NVbgibpnO"
     "ZWifkUES%2Fu%2BHn%2FnQ9AHg4jTxaUIHwcBiMgYIvtu0Vxq%2B3U%2BCQVAvMgK%2FBHcaYX18G7OMX1421bebiw"
     "XC%2BzHyUnbV1VBOv%2FFlg9hpC4WsVgd0sAfQkZky3KX8RHZfgMCjBRBJUSo7zrVabIVfmCKCWNNkXdrVxUDKAVcN"
     "TzWAstcnWCuIW7v09ThiLkY05wygu2iCDUKxInVDpoD8IN8qZfkcAkc%2FcoPXrFNEp9pWMO4F7lbM%2Blo5RL%2B5"
     "Yig7JcYxhL%2B%2BWr%2Bf704%2B1sWuPpeFrrAWKi8K6Duq6KqU7vTN%2FvU36l0TRn4FfdncYLtYXGyeQ9dE2pdQ"
     "vTOSg%2F7o%2B7AVCuExBlNJUQrXigtU1jyAO%2BSLzKI9WdUajYscRn%2BmmsOg5ZjPuk%2BlldUpoPBMZbizYiSb"
     "kbSnL%2BnzwvMLBwKh6VsyQfXdeVm%2BBH4IQ%2B0qLaoxVBMpyb%2FbH%3D"},
    {"才艺", "https",
     "kqZeclnEkmKnnKy26AAS5sIFT9HmLfaLDoYjEtDQ%2B0XBgzwRllFYcVdmZsm7V%2BNGS%2BhXZYqpVG2clw1KESaw"
     "Yz%2BXT9Tl%2Fx4xVoJ0OV0tbRs6LKfsM6W%2BcqVQYS5QP3%2BDEySWpmGUhH2UyJENm0h2ISILk4N86wdJ2cPDGr"
     "cK9%2BjRk%2BswL%2BQ4vZEKdK9nEIHNxfCvheVoyeQDdVM9qAfaLYrwOb30xucTqgypkCMylngVt4x5MXbreZpD2I"
     "3keJtrZokYsZompYSAnixgisslpCAbbNsbF334%2ByA3TB88qAqCWqyWN1tbGJqJIruOjfmoSPECgD3%2BlJaMGxzd"
     "%2F%2BzfSXzmoil2BCM9b0QH9B7Oo7TjY8LiaXkHv5mXoKsN2Tz%2F5%2BAuosQ1iGm%2FGgcY9%2BRiuSXdQIzGse"
     "uiT7qIR9U8Oh%2F2sQJ8E77q%2B6Xk27EAH%2BN6lIcRqfSiFc5VnFAGyJb4WX2fmwmmt8rnpwlGXs%2FlnlE5D%2B"
     "F2IRnLpb4A%2Fw5SSS15NvQztytyNPZGNzHHteZpDneyohCfs%2BFVK9nOxR82tT6A1jrVQ0%2FKwH%2FuZ4w%2B7A"
     "PWQ78X5zNZ1ZnDKgqkCx7Ue%2Bo0dDRvu294TJoML55f7HjuJu3zGzXIvbWDyI1nocjl8eqAVxn%2B%2FZ5dY%2BNC"
     "Uh%2FepALROzMaihjQRc%2Bmr1hZqd%2BFf0u1hbNzhLyR7uZqxSZNFQ5kXjtzCxHMloDGxlow7gUwIeIrUq%2BwRy"
     "YcbKTNEjAVUbiAH518TXkMOYlyfMdGGpsRBYSO1osQWwNynDkm3v%2Bdy80%3D"},
    {"汽车", "https",
     "qBgUAZmZmfupLWVU%2FeJCy2rL9y6G5wsnQifsvejmR1Pf8xaG4Lx9kYth%2BpYRGrkxu5Wy9oMOWb4Fl%2FFyeQp3"
     "GXuuBa1jJPQLEAzvZPMdjOgvUwKvF3x59kcHhDdhH%2BPPi83XtC1V7yfVZ1Hp%2BY0T9%2Bw3Wrb0tzV853JLQHZC"
     "%2FYQYBk27htYfs3z%2BMm%2BgfwME%2BtDPTd6e%2Ba%2FwbLc7r48uGTWcE6Ww0Tv3I8cWCDnX%2Fh7Wu%2Bxtaa"
     "951ECMRzuzYNaKqocHW2hiFYfE%2FUXINyFRPt%2BDWHVEkUZyz2IlCeo3JGFSr4lpHw2nvaDl1FY7HvFaj5G%2Fle"
     "nnhZO6qLn5U%2FIELfN1jhFZHI%2FEcgECWS2Mafqs8S%2FxiFr%2F0%2FuddM866ckZ6KNb9imdXQj%2B0cWXxub0"
     "UJQMiIvfbBpJMkpZgYwqnb9NLBqeWL55%2B2TFZi%2Bd6NBWxVK7y1UoGFUfoAoVTfCVvxqj%2BhwOXnXn1%2BBc%2"
     "B7Sz%2FbWPwBnrUEVjJfsQYTnzPIbkJzJuafeKwhfcpeJFZjaVcRFguaOkZKc%2F715fBNKnDG%2FWG1uI59nv8ms5"
     "PTC479kA4ImSOFewvE63JYbfNxCoFHdeohVPpMmXs0ILlB0JSzXrKY4mXy8lnzuZCTAV7bvrOlKHF6y4BWMcAXhYB9"
     "NPF8XTJhguAxoDv9wW2Ycdr1DyacBzFfBMzIPGM%2FLsnvti67%2B%2F0z%2BtcHgwfAOdWB1pI81c9%2Bh5Zwo%2B"
     "Y7t0yqjl%2BE%2F9fu%2BpWBMTaPgRjAWuNQb%2Bt52mjdF%2BQBAEfU03mYN%3D"},
    {"宠物", "https",
     "%2BGFZ1TFIJ%2B48hxn9WmAiML46ev%2BdAz7g4aiajTx5Mq7b8HyXPCuH2JHC5TUHPW1XNk7sisCqitR0vS%2Fwot"
     "jef4sookGhXAgPlaqixtzduWR1UEURF4MPpvkSriNv5ZTuMd%2B%2BVc2QRxqAVNBKFNfkwyO4uRH3YgNNPR0YvSSA"
     "6JBKznBcLCODX%2BV9gSZ8ynyEVIAb5ty4S8oieiYhIfXwpmHBkTMX%2BM7P97BE%2FMXHNfQGzpusuc5XfXkbt6Y0"
     "p4s%2BcvKW2%2B%2BJjbVyqbq7teZWSJGrlfvxMWAczAB5LfGACGnQTilAovDf87dStQuN%2FXxx52M%2BH6u5m3OP"
     "FZQZbe%2BtCwIA%2Fg1jCXjugiDxG4o1XrQn%2BIYJFTyl1IXAtdd8CKb1qJ6d%2Bk5rauduWWs23Li1hPMpER0Ud0"
     "lQP5b1gz%2BSKUP7WerCG5EC0gabYbzF1J%2BLnF7pchKk%2BhEg%2BMENvjDZ8cRt8FKd%2F6X7DxqW9806%2FvSf"
     "JPrxhHSXQ%2BAnOF4%2Bq0IayTthUPg%2Fs7R%2B16OWv9S2zRtswnGy7%2F1imDj%2Bq06pKyaRpJukNN6qc6z42y"
     "lads2pZb8rR5c5Au6Rxk8gAINROJsZvoCHF4B2e3DQnNm9VcGZCY7K0b1WSagiDIHMPNSrZUY4OEyLjdTNZhj9yJl%"
     "2B8%2BBGRYWpC3FW9E6wZFXLuPRIAPA7HUBFVdC1eo8VOpC6g4WFQQVw6i8t%2Falu%2FRyDbG6lELJz%2BIxNq7aU"
     "pirjNjW6thJCq6CiWjEmS3Qkb2FBUN31tfg3V1CjEN7yvpfK44zKdTE%2FS15rj%3D"},
    {"影视", "https",
     "1j8qPkNSIEpLP8zvUyPFpyM4e5E%2BIsMr0ijvPwJx%2B%2F2%2BnyRtQCWfzgVQwkk1zDi3abqPikwIJtrXlgxCqj"
     "nXNTNtStStoUeHPcHyrHz3y%2FnKQDhJ5knrtdLmmnq%2F3dPL%2F0QMVvQullv%2BF8DeOoUsrxy9yXCfcwxPYqVf"
     "wrWst32tD6k9mQ%2B%2BVJpui51STIeCRvTzlH5265MERqBr6SygVmHqMmNAKnX5lD8LkjGezLi1u65T0sOBy%2BbV"
     "G9fVsY%2BuDHPBTUClRnygRPim0B1YyeuUyMJ6BSKkZGMTfbaKjeeOFPyTiRb9DYhc%2BnfgxO9Aw2iU%2Bt0xefw6"
     "6NhIkyjtfvOg%2FIz%2B0IbD5mchweXJ4A%2BtmwKUkcUYvGftha772t5iDU9smZEs8aw465ARDK2heLifN9dGX8MB"
     "d2DrxgHyKhuh%2BLDq%2Bx%2FAP1TCK7HxurNymUUqa%2F02mMtmRmBUq8%2BNjtjW%2F8MLyD3F3ysnT6%2FzCaOW"
     "nxC%2BBumYaH0fWsmZlHBQv%2Bb%2BJZsaMMdfHjPC%2FmMrinSR%2B8C5JfKNT6V09kmGgywxB6QedySe%2FUBqXG"
     "c1o6VvXXHUpuMHiQbh0RmjJsYB%2F6xD0NnKqS97vgQWMegDk%2Fg1uudecZmCgcb4AAGiHOTxuMN3xCePZKXU4d5K"
     "VTa96zk3hjTdsJIaNUDcH2z%2Fir3NPdI%2FkxyXV%2B74FIb8qJNgCFrHb%2BjoPwGyn%2FyC%2BBS5g3%2BmCxSv"
     "XGUpxCTpBJiLKx6EnPzyHLVYGndoRshiceyUzEOtP%2BxPSkKigpS6qbwiMzn6CYf%3D"},
    {"娱乐", "http",
     "cM32LcPSVHlFDBYwkYewSgmfF%2BJqNvWhg8d7Y0ZnGRKE1dPlcuLmiv3TG%2B0YitrJQX%2Bv%2Bpks2Rqz7lvTTb"
     "lv2e%2BjzPmvZ3wLCgN%2BU%2B%2BbjQWzvNwvtLgr7%2BS2Nrcx2Mg%2B%2BYBmp%2BGbhxXBwR0CqDtouUb64P76"
     "gapkXd1aFvy%2BLbqNQ%2FlJGtNuOeeB7%2FxcFbisXYVTQW5j9JoOWth6rFBNCC%2F1%2FGoA8%2Fh8Ta%2BkdGTH"
     "TvjHtYQsMY2p414a0femmg5wFYEfjw%2F1PJq9jnzy%2BlW1r%2BDXIK0d6ySdwsRwm6APgI3smztiibhK6JEInHS%"
     "2Bu0wgBc2tY2RYQg94dEkkSFpx%2BZe%2BjXrUhqNBJAt9ybnrjrvNINpfV%2BfMSyKiJgwG88MEnkZr5zMtVfFlK6"
     "k0EG7aRgpJNNDLJXvnuVQt%2BNJKhf0%2FloEYFm31rDUU9F4vBr%2B73Mzt7b2G%2BAUZxTcagDzY4lOi5r3oANXe"
     "62vKJ4mmz5pFWiuLMLU5RgUB5KwCljLa7tFN0Q9KY1J0IPeEjWxR6iOo%2FYl9x5u%2BFLJ66oyPYFslNtV05DfO5A"
     "pEm4quMkamucI17ljhPXFscrzASA3FcryG0lAJZc%2B%2F9pKAhKU2gvhtPYfxjjr11g1gu0lwosXOydMh6bO%2Fap"
     "AUKeRWEHrRToE3L%2BzBgHMOaOU%2Bzl1SB5%2FkeF2foMy1tbAH0kC2k9107kacYZMMf8DoX2Q9Vde4w%2FymzCTZ"
     "lfY5vVhglKRt4MtfNl%2BLAvl054LJvb6e%2BGoeH18W0Tws6WvzuT1aWFXc6q9W2JX%3D"},
    {"生活", "https",
     "0a62YOTvJRl25gQ70UyB%2BoyxTgPO73f2U6EBSSXsnMdY%2FGQwmsNSjpctBDJengXxxzhOPTWbE%2F1UY0Nv7k%2"
     "BE%2B%2BTrT8z1QJOPl%2Fdl60bZY66Mkt%2F1ZhTqQxmIZkw%2BmhKj5c1bdpKW139MfJbD4VNnAkKkwx5Nhs%2Fv"
     "g2pEGUR8DrewI%2B8u%2BtMkRQJ2016zYkJqeGA%2BuRbCvC9W3qpQLgjIWp8q%2BbbzTY0ImWZW%2B0%2FZ9U%2BU"
     "pw9rn3D%2Bwv9LWw%2BoXyFZt9l%2FZ4HbN8IUJ2Bn%2B%2Fbad%2BDR9RcqDrsYPyTWJzBPnHlfFcKnNBCBQ%2Bkl"
     "9JFLdIELhq8PN%2FyK9o8cBJEftAPrsPmiYmRm8b9A8MCt7EGbyu7cn7OQefIOFfzt1xyhT6h%2BsfjnwrHl9nN6Yv"
     "YU34qzwzBjVKDA%2BfBfAodzw9JHXJW8rzTC3rhbJpvEbP5HcTVTY90htCCzyjtBjGjfRMpE%2BpFh6RSCSMm3BeuU"
     "JMi%2FfopUhoU%2FMWxk0WsuSG850VtU%2BoL7%2By%2BeYT0xMlusBwjmGsU1Pjy00rxciYw9OUkmxHcB3rlH3o7u"
     "sKCquIH3WkmXFhE7c43YZxgnDYgRSbXDvf18YpqIM7xXcmT3QVat8jSZg6ZKVl%2BO1do8iWdOoDEkJqi%2Bh6WM0B"
     "yP%2FcLVdKTamHM3W60J4Q%2FZpndXE%2BXbq5NJnqyvMtwD%2FXrmjLPZzw8RIW21VohYWXfeYhHTKkWn85VHVzrO"
     "ovJmvtliy%2Bbe02EHGQXW0I9UOvrCcB6TDnzpZBUUJfeVSN9vlvnlr3jLTRcaEYzv0pj%3D"},
    {"科技", "https",
     "jt9Vn3%2FYMJwTB02SactKeokfYNg3UfEc4S6IwEsUD2T%2B%2B5Tt2ehUcTEaXEr%2BR3EkhSGoDEiWOCAptHOSzT"
     "MZBxz418lTRNKIRQV0eTe0fuvAdOhwvgzaYI%2BfV5KlRZeSiKxvt5Zyxa4UU%2FYbw%2BWs1D3NyQIjOrMdcC%2F0"
     "fPdI2VdlxR9V7c%2Fn4J1%2BOtvfNHjsaW%2BuO21JV2TdLOwxQ3X3aMBX5mhlW7b6%2BtwTJPJvMZ4x7%2FmAXmfv"
     "j%2F4x1fuYvC8%2FKOPKusdxd%2BpsARDLPi12UgZek1W%2BHHxD49GCxMGveMKPxOetpp7hXYXVx4J7pQlVfkAvUc"
     "j87NcVO1qS3AOYxoFgPN9lzFdwu9nbO3qSWMdtZKffPOzR%2F3uqOO%2Baw%2FHsZ%2FiQly0m%2BBa5%2Bj%2FAlr"
     "eU%2Ba4ALzhmuFys0WukpZLRMmJ2FaF61aJOKwfZibzYMAKoL33Wj4%2BR7N7lGyLJIPSKz2yL6Fr%2FRNg2I%2B6V"
     "fEGrIJVSzzifpp%2BRLJuQnVddGv2CCSUf0S8hHc2bS9rBfL8SED1K%2B0eqrygkBaI5X8lLgRtK59R%2FtCrss3ln"
     "tDWb8R83LcZ6rsR6r9Wb6dJEhDHrQHpUzhespjaJBOqkhXTEHLyukOQgarI956QHnWrKBf2L%2B1z55Qw%2FXM81Iw"
     "xSKWvhW2BKyPJRfgkrx6pv3FBeJyAh2nPhR1F%2FjCgt8zVpZ7fQ6G38qW%2BPPb6ZMXqu2Gbzi0ZzVubIeg85%2Bh"
     "cIW6%2BlHqxrEdKrQQU0wq3VDsgKypfNsAgqOg1qE8h%2FjeN%2F4tYuEvomTAcaX6cUfuo%3D"},
    {"文史", "https",
     "64czjpJhLUhFm1GDIowd%2F2dvH5DzkGiPS17i2604VlJcg1sAZtGUm%2B3Jptn9q%2F%2BVPC2%2F7TF97QMveUm8"
     "OenJ7uaUmD6urS2gH%2FpqnpGBHntZ62u%2B%2BmLCftLIP%2Bvu1BrwnlhxMktfh40vi%2F0%2B9F%2BN%2Byj3ii"
     "crYDxVzmHQCMMOucdSu31ynRF2%2BmhuqMdJjYBe0GnZ4cXD5viqgm0ZLUj0DcF81vJctoil253AIn%2Blt09Q70%2"
     "FIMsfCimeDFE6fg%2BNrWgJkQiTs%2FCEchV8lZt5OnbUE%2Btn19BYfexNNit9EnSxxr2lx3VlzWFQ6mB9ZBhI5rF"
     "fonPmkWoxLyXXmxFk%2F8JLJdzoeuxAzkvcEbhOIllI%2BqH8xyijOQwz%2B39cUAVoWOoll9I%2BX0T6YQwWjzKEw"
     "ru50LjuV%2FFYZUf%2FUto4q%2BO6GvGPZ3s5g0wpQTmuQrMX9UU2hQMgH%2BrzSTPicIPV5Fl11CTwKvTtFZbxg3x"
     "XI4azBU12d%2BjdcXBtGtpZueZVqffPto7N3DLy3b1iOiGMDk1plRhDYOsOy1KdU5JnluXicKC7zOT15vpaTQWT2Id"
     "jAS6R2m9xSTM2KlsU5RMPymAW9xLXB06m%2BTuqB3fpqBONNdqbZZ7WDFKSeKpv%2F4EoB6W5lFY0uwd120BgAMR16"
     "U7jVYnXt7%2FlNrtS5M%2BbOWXrUy8X%2FvMKXTi%2BYyRQpQ8z%2Bu%2BC8%2Fy9p798e5jjuy5WDaZXB3TLAkhqc"
     "8SDPz9DzaRlDg4P5XHuZ7y7sTOKsY1b%2B6aM%2B2bpgJYbSrjl5USgs%2Fl7%2BAq4aW0VJI%3D"},
    {"旅行", "https",
     "TFuC%2FrcqctnebYWwsEwPhshbG2f4Rd%2FsLVJlk8u5LYQPMmro%2FHzg46%2Fc3MDJEE5yfQgAoOyi6bezj2wnV8"
     "77ZL%2FY8MhXQ1ns3A3vpu%2FCUMLFKJUpaZdIZtzqG%2BGD1JNHwcr0SPeZekaWvlJOKoq6d5SI6zx3jv9Zkz0Heu"
     "R4VLypRshiHgnfrpdzgwMOia3P0aBkKWvpeflvOqkub5ju7w3UiDKAxsxi%2B7Np1F225wX1K9S9eY6wBzebqwZaZz"
     "7ixAEX53bJH8SaCziu21nFyUiH12Bx8H%2BXhlN3NdJJ20K%2FKqbhqPO%2FJt8Ex0MusnS8Bl3oZZyerd637CtuKz"
     "fcAX0zfGhJINdmlIX%2FVONM%2BkMn0ni58Rihhs%2B15gs%2BDwVeVyFUI45QX1TzwwNdu2j%2F4LKk2sZYK%2Bre"
     "WO60jklGK7uhfEetgpNDy4Lc%2Boc8DnBccxVTwzqZVbg8gFsH2a%2Bplo7xZ5o%2BYT%2B%2BwkoGUymWcVzePQ%2"
     "BvOQkjheDHOJH%2Fay6r9TDPhRChEtPJJnr8tLmNAkbSDMw9dAkEIuElrKXjicroAl1IwUD3PqYASUcLmi9Pyp0iIr"
     "J%2BcW2NFGyR5bKP5BF%2FBGh%2Fec0i%2BeZcCXZ3WYxVcKxyOED0VY0H3u2nuPFxUgdZ%2BJz41zd%2BsjkPjmK9"
     "TFep7Hv1pg6%2BxF%2FTf9b91doKqml%2BRhNq%2B%2BS8CJDKppo5jtgdXBy32uSoiuq%2BhZfpFQ6W87P6cKKVBo"
     "De7KwGB7W%2Fn%2BKqpZbtTFAhsQvRKg88byV0E%2FUMnZyk%2BBSi%2Bjq1YAZPxfvHjh2U%2B%3D"},
    {"体育", "https",
     "o078fcsveiPgb57j2Fx1dv2KJ7SU95Pg4rWwZvSozti%2F6ZGS1rVWCK45e%2BVnRVMLmATNW%2BqG6raHTJnx7PAG"
     "VAuKO2QBDuHumje6O5pi%2Bspv%2FFmI9GyT5QGDeCr%2FibVJea9xP38OpVMVuIP78iYOht4oAWEAe54p2Cio%2FQ"
     "%2BV0tcGhu%2F1usS%2FjKjHmPBv0riUrx5XQm8sf1XWkxFOeTDtBVonlV46qZ%2Fe5st3M6vimxig79smaa0neeZB"
     "5wzAztmtVpulnhP%2F7U5BUEkbJMWmr8qVb3B%2BSBnykAQWoGs2%2F4ItPiw5epD4dSCyI%2BoqQPvB6maPMM3W4%"
     "2FNfa8COZReDqSvJpgpzTqf90V%2BJ8TmP%2FntCPgC0n0LYcJaHT2K%2BYS5fCg3RI14O%2Bh3g9izL44ICbRxeLc"
     "FEQQIgVAYnrOziAu4%2BCd84tyDrjBR92GuUId2%2FHIB7gFpgJauQOU4QP460fOsvDgWfQK%2BHY74krm1ovX6VRY"
     "jhw4mB61w2WiUaR7c%2BNxM02bK02HRNO4YkbwAJJFiyzt1p71x04yNLIwiPZlVhIuYffXnYk8bkp1AHLwDj0WWXL4"
     "ENh%2F761CxjnwSSc2W2ZyVtwS0brR2ZLvcugBZDRBrozEQuzlJf%2F%2BXyuFrLdvKs6qFK%2FAd5Kz%2FoCj%2Fx"
     "QbXgtLuWzC0vII%2BTV%2FN3nz3%2FA68%2BOD0R0lBgH%2FEDlm%2FwerGS%2BhMUkFpdo%2FmKLTuRBYxuGTrfJ6"
     "pTloqs9iLxXPdIz2zd1hxqMi0Uezi%2BbSS7mYJE%2FPSYhVelx72i3yrcaTAScO0vcUgrw596SYW%3D"},
    {"游戏", "https",
     "M2Ewe1i%2FxtRl6ibM2z4CsvjcbPSemZzf0fDfXkD1OxlzbemRWIBEeshZuxxYsIl7KG2uzHdp%2FeafV5HC40D2q0"
     "jJQIX2uU%2BVX1vJ0Y9ZIyuYxo%2BgAMxJHC5gz%2FOgrNj3LPATg%2Fm%2F%2Ben3YvJbZBe%2FetRjhUHdjpY%2F"
     "BAKXhBLTq0bUVmdD%2FQAZuE62ETt5U%2BWZ4VCPmdEP8G0YH%2BS07z2f1poO0TIXFGQqFiDOD%2B13n%2FW3DwY9"
     "tOXzaqerSms%2BwvzIcuE1CaMigjB8lHEJmjHUGSC7uBmURzys0vNzNAnhLBs3%2F17Ifn5YvqUBmThYZ6g6LoGjZd"
     "p%2BlgO%2FBtfC6zmoxDKbjeRbytW2jxRU2RCZI%2BpzYMvPOPrm9OyxnqeOmlZPG0arNNsiPD55ChZO%2BBePl%2B"
     "cIiXZjw6wSYVAgxj5gLS%2BDAmjipIJJLeK0H9%2BOtAJ3aBvlNHe2FcTVVgRfx3kzaq%2F7UMJqNhyWc3uS0ksry%"
     "2BumEKf3Nq6X6BDVxDiPYlNyJwB3opsyDtAsC88AcHLYNHmWLhcZcCwifzKIv%2F4vnY4nngd7v5uosEtSOMg8X9yF"
     "wa%2FgtVnkN9zO%2BfeZzoEVI3HvEL2X9NhQP%2B0wQRHzj%2B49tE%2BW6%2Fnv8yasemPQ9egzL9toIurFXHKPi0"
     "EaXiA2ZsFnyuLFdcp5MBbWli4W5XiuP9BJ5QCmxZXIA%2BzL89GJ7Py%2FU5XhH%2BEDsfrSklaMr2%2FpfMgdSLuz"
     "9yf4wul2oUnLnbn%2FwkmWMEHhAJO9%2FmKWOimZbUT5wSQSunKj9FkcgcAbSG4A%2F102MqYrRSBD8%3D"},
    {"健康", "https",
     "XwCKXnIP5Jk2I5AsaC8Rw6Yyt57%2BOBupR%2B%2BftdnYTxlnT92jd%2FfAaywnJ2jtydkH2CQDobRtU4jp%2BT9i"
     "Kklb8SgsUfQZmlE6Sx%2B2LYbGLRu%2FLEuK43oLEtn%2B4%2BqjMUxRKi9crJHkILCv3MKtmyx%2FfGzQr%2F2fKo"
     "FiaASd%2BLOx7tMNL%2BrrHcHyvVxwa6xaHGFOwcXlHXu0g1Y3BAfEA7eWqCDo48q%2BQzxMqYwnRLzPtf%2BQR4%2"
     "BpwDB%2Bped29dfwCI%2BfTcBgwkFWbRTqm7CSXVeXgYBpgyuqyhzOhogpnfrHKRkxY7zCZdBL3ysa4q1RzW%2BDTU"
     "Xl%2FIc%2FfzMPluY1CIKHD19qG4yWYTuewhf2rC%2BFpDcU9MKtX%2FyvQjonqDIaaQbOR5bZzEhM9UOkXU%2FZYu"
     "PLqKUqME6mgGCM%2BXiaGyu6KAoXZ0ViwF7jFSNNKwb4BEClQL4q86i9vIT23CIcCkTJP5fZ6xd69CVZRzV2%2F33%"
     "2FOZI69%2FzulwmjHgVuicYEs7FHrdmHPsHZhk0ZVOMQU02vfmUtlzQ%2BEVs%2FZEt4G6a%2B5LFBm3a5YGHsd6yG"
     "wUDxBdMimMrkuqKAjHfZ0K7D7whm38jcD%2BdwlIA6ewheZpftWTHwTQmEwX3DjpcnIj0pz%2BeFllaCUcHvyNI2ue"
     "X5WSUaiEfXOakORpDiI9a2M554nxnuEdtk%2BO5G5odn0H%2BBbIuMhguQfKCxD%2BwSLQHWT%2F0%2BDCnD80zoT1"
     "gpvH32tv0vgKRD29LBQPnuQ1ExBkJRCq4BKNO%2BJhV1DBrsi%2B%2BnjT%2FT0FD9%2BBmc8zD08MJzk%3D"},
    {"奇闻", "https",
     "c%2BfeEc0m3Qx3jCjYTKbjKPKTB15r9gj7fWTuRs3zcU5BvZXj%2BMQevFzx6qUYBpjGFhl6eHxGhOLZMWJeAuMwbU"
     "Z5plmTC1y1VQNctn87LLn%2BPhS%2Fj4zl7WPv5Ap5bo1v70zAGVC%2ByYm6T3zzUaZuz6JoRyq2Q5%2F1dZy0XA68"
     "TKh7P1XW96KS9rAVFSWJWcD1O%2FBEsQal0TnY4qwtao1B4xve%2BKax24VgXjNs%2FUahcvYTDvBO6llyeflwrNoy"
     "F93Gp%2FaJMtJ941W052hmGnuTVxH5MsJmQkbXfYNQAk0xlfe9ZeB%2BYeVBmSSGO2JHmpwD1JO%2B%2B07kNqYdum"
     "ctMSW%2BHkEzIXojprMk2mbezmCUywDZYIHOGk4nV6%2B%2BkBehlY0VCmfs8GgoWh%2FhzuFYY33%2BxdR5GKt%2B"
     "WKIplvPcUJBNbv57YmBX2rnuC9OYOrx%2BaUeCYbzvKadVDe3KfudfiRp9cRrf7EBtqibXVwGm5XpSoB9Zbb%2Bph7"
     "Ts8ep5dwN340W2KKTUwswSGynvAupaLvlV27FrsUOuj9xowkYzx1%2BAVjgtDgDxqcTsCiulazIGJgoqAPSJf%2B8g"
     "MMPAZL4k1xprZnd73tX2oNPiqhI3q9v%2BvxVrb78zkQi%2B03E85tgBn3LXUZwGz5DziJIOVEZqCXtgZ%2FbWqOnt"
     "wT7BMNXFMMBG%2BdhY9hcsDUfpKE%2FQmKYB%2BBDIHo%2B1Lv9W7k4WhmOWW9%2F1J8NTLYjn3FwCRDN6Exb%2B%2"
     "BntKW6LH%2Beqn1BUuI9ply1AYigKz7moQ%2B6ZS7785C920VNEEyqEKqJFy4a92ZTKnEz%2BAxs09neT69%3D"},
    {"农趣", "https",
     "k2i6bwCzhP3R1AVgl9AiQL3pqmp4W5g7qCZWMKX%2B1P6tH%2BExhbe%2B%2FW18e%2BQ3I3%2BXJ4XtCYpnpI4X9%"
     "2FMq1%2BsLt1pIftJqztp76RKiomb99zXcvJWnINrvEnerFqKnuHsT%2Fsyn8Oa3fDB5fXnkxIUJOdBg3qVSfBlERN"
     "5pjWGkBUG7UTpolqhv%2B1USJ1vXn5Cgo%2FV9azq32Ksa%2BBdOPfTWjmfQSshva28fLnvkfS3CqRGzRWRCw%2FBg"
     "qfNpO8RSGYzrcipbM4B%2B0AUT6cwBgJVzYM08griAVdJFVM%2BJOEnAGaS8u0VsYVU1tmLk4jTlB%2B%2BMxM93xz"
     "ye3XCP%2FRfUlpT4ox0Jomq%2Fp2hYKE30pxwq1aFLT47tnLapC%2BpZ5Jra7INym%2FZf5%2B9e2VTQvwVetyi0FI"
     "em5L1g%2Be5rHsDJAVex6GLlPgXIBIA7w%2BIzErxPLr97OAh2i9dFoHpyXc2bd9pW%2BAf3EZoJ%2FrTuQJRJznfM"
     "dLSOuxmO4sjCbR16G2UPqZ0SIndFd6nT1iAqUvrWvXIi22S2DImyEhrQyNtTn0WVQXl8gSizaKTtvrhmJoWVahEkY7"
     "ILq17%2FUduS2%2FXUE6DI%2FiKJmcWnh6ziDh3xKkG%2B%2Bd0DTkqd0DcpBWF9y%2BdkqjhlLkYVjAVEcLQ27SYH"
     "UlaNWJkj%2BAMRCE3FQqXqMLhpz0NInDL%2FSRkAB%2FA0SVpR6uAQo%2Fj02YemCTnNY2jQrf4BdYR55CHDL46dPc"
     "Z%2B2AikYRHd13YkQI9dfEFuST%2BK2ExLrnrT2i9UNe5lo%2BQPYx2MO%2BNdHtHMUDP%2B4EB3%2BRsX6U5%3D"},
    {"育儿", "https",
     "xfnxgH%2Frp2CzAoadoqxBslW82bAGVK1hPIVcJtn8R%2BF7Yv5XcmT08XU2RfNFF8%2BPakEt9%2BHDOWuhr0GhX6"
     "lWnLhQ8ibOpxzOqI9cHDmgsQ9DiBM%2FSG%2BD%2Bq6pxd%2BZC1b1kVS6SEQNMiHKkPMY8yppK%2B77GChkuXSola"
     "5q8HqqXw7jHlIizn%2ByRaZxFLXewdZxF%2F4soN3a1PXh52tkgnqBx3ZHNSebaEeyplYL7Tg99nzznWEkG1LX7etr"
     "S7z5z8fV7Zue4VLcQG2C7EGkf5yFl9Tqym9qk0o%2B%2BPqVdvqW20iE%2BDvgJc3NPn0%2BsB2P8wkILIZBH1p%2B"
     "E9V9evPkcwO8M%2BBHNhBB9dLKvN8yd8cuqEDcIfxr%2B9IyqUYP4Jx2n0MOJKJVpyCVsL%2Fb27FXIVnio4%2BpfD"
     "IujFM5NE5HKLsdUosHxjYR3QGddry3XFkPolC3FhviPmy7%2Bgej5twoxhxT58b6oWT86UiERqs1Vh%2FIFVvvQU%2"
     "F5rvM35INhppQujMut7jnJGL%2FfxOZ09ZdJkj1lGr9kbbQMz%2FNEmWn7IAjn0tsT4lMmduYSU0tvXDsvDWWyIgrq"
     "r%2FMNqWKQcOfyMPhE%2Baw%2B1Y3i6Sk%2BUXVoIewYhCwvH2%2FJeGqfIMjIIoDYpnVEtaw%2FDD%2Bjk%2Fbg%2"
     "B48cWkLgBBW0qMrbMnb6FjycauUgK%2BIdKISOgV%2FmfZxP54mTk%2BvN5OXRr7EIlYbIuXlqYi%2BDr8xS6gSegS"
     "axVm8ZWZyrkLqT33D%2B%2FfG%2FwMMXB0E4rUCuaWxfYCpL7KjnL2ng2vnyBJByK0CjBcs1AfBxQ%2BfGM0pa9%3D"},
    {"广场舞", "https",
     "WQGOIYyHF2Mq1awJp3gVz4eqHBa63wfOUw5WQ1OGVYt9o0AlKgU%2FFvU4BtVSZ%2BJhfoQtIxint9CnyFmKPm62H2"
     "DLKa8Hp5X7JScwuuBx83qDQaj3jyTXECCyzm8bVjzp4hiT2x%2BgAt2wO2LicQfkKjVNSOyv6d2nf7nwKoGVVvy2vR"
     "cLp1K%2BHIo8J7Ev1I8MEihiSWy1i3mOG2rIv%2Fw0xo1feLfm7qvqaiOHw060IpBOE83cMEj8egVda8SeQ2nS8gFD"
     "ZFCXu%2BDS5AQa6lKFjMBhp6%2BDGWPJuO2tbLSc5PFi4pt9INzzYckny6v7mQw%2Bn2VcBNcnCNujokNUTulQAeGV"
     "rDMXMIsFJSSz0Mmts3VcFIaLAZHtoeW8xgSiQbge95zzKtoJOWP67M%2BmUusq6jDgz8vPBquJL5dnzaES7jppqrDJ"
     "DoTOqTWMS3fodAkeNctSLitqtp8kLG2irmZJT4FceHPAz8Q4RG8%2FSqLUBTVzdt1aM%2F1EW%2B2BR3dcddBL8sn%"
     "2Bml7fV5bGXA%2Fi%2F8dhI2%2Fv%2BIxlQUnTRm5LzDzD%2FCETH%2BJflsH72n%2BL%2F42TM5XzahoEzMzz%2Bc"
     "5miElFkTcatAJvLi%2B7gdjW4A2B%2B%2BAS9oJozO%2BRBJu5eAbSCdxMlypm31Ir01pG8jmBUdP%2B%2BdOE%2BQ"
     "vWob1wzbajcKumef8I%2FAD1KDUCsXvCmX%2BiqMFFNYxfhkSvSrMVzu%2BZ%2BoO47DRZA4ry8LSLzHW3Um3Cb00T"
     "RnJWvvI2wv4cTmFmaL7ivbr9qlCy289Rzvorj%2F6b5VXS1T8z5eIwvPv0bNX6IHA5O5oVhlwENkTUb4IfdxEqKpW%"
     "3D"},
    {"军事", "https",
     "YCX95WOm2sw%2FMqhBFgV%2BGcsXMVqXS5VPt8JjUjf5R0sRKE9S0ogJ0nSjxosx9N4bFeSyt%2B8s8k88nUIBB%2F"
     "MaGYxWiY9stDnMUhTK0AVX%2Bfml7iJJUQ095USY6R%2BM8wm41XFEJ6KGUdZCj9qP95kWS%2FpE5OHNoaxIjJkQ%2"
     "F0mpto8zf0fyLXgueH6q48OahgciJJ2Zkz9f1zsbeyzSIT%2BgaBMSuzKVODUhQmU%2F7hAG9DmiTYJdAni6bperlx"
     "FUKTDF6NQhQ1QYdJzxyqCb2z29aBDkWGSHYspV3tGApcWF%2FVWpwRSbZTadHWSkDmY%2FBWXTjb5AlL1%2FwsSCFJ"
     "UhSR7dL28mu6frZaCQxuN7G%2BI6S7p2tWcaKbM9MuC%2BXPqkf7mPz7OQu%2By9%2FaNwLOj3NGJmeIy2AmbxZeuw"
     "ysTQkxexe5BLH0k8GfMeljx30kxOqqUrgQVfnidFkZZveE88jay5qKwqdvVuOZvRDBuS2OiiP%2FET865TbesDfX2C"
     "7oktTQJu4BA66AAPvDgZxm6uzjnhMX%2BWOUx7JvIc09l%2FRtcfc9Bmet8e%2BU9A5m5pLjmPH8Hxdest7vGjz9q5"
     "S7iH4pT0JNxhQ1BwRb%2FrwjAmqWTQwT5ZqY0Q8AyXXJUwS%2BZ0Iemd7JM3UU%2FEXBhvsUIkTOKvd7nhGJm6e7GN"
     "zMc9s2z7RNJhY1WlPEC4kQxknBwgZcNjYHGyFIMW6Eb683ja94zEpRq41pLZCczsZTXlmZgtYsaOrJF1QDXTZjRwdu"
     "HURYbPKzWfAicohEnLTFvrccxA%2BKy2lJbkKMiSAPCMWzjZpMxQbovh%3D"},
    {"时尚", "https",
     "ggLHA4HCWJF5PlFKKp4H6zZRuHaVcxkndtcZYkRmskBoSmmG%2BSq43rLfb14KmTij2%2Bs92mXttcmGxd6m08%2BM"
     "1%2BIGQrxmruwm%2FZvGIDp0u9M%2Fyx5DyO79RD3yQmjUTg340RxkUR%2BPT%2FHGGqRZorbpcJQd2zIHN6jneF5%"
     "2BDbl6l86ORgC2%2BJjQ%2B44NgCb%2B81yHKTGsKH3B98dZySflHGhkVA2a0RBWR0%2BobAvnwLRQBDoAirAXHOA%"
     "2FL9JgExBWVq0mm5p%2Bk6CFC8EFYQRNBzzpTyO%2B3HhM1BcySOgLERS52wbKVy7ho1UDFZJhmED8PwCLzd5C63yJ"
     "aEoBjsv%2BbcVN8Ek7QsEcNf0nIqmDw4ONsX06Ue%2BCynoLxBqiWQj%2F8enHUIdOH3r3bl88dogoUkHRyrOZu8uA"
     "kUxRoVv8xyH8KgtQAae6WkS3XVf%2BjI7pVhB098oVrtANpjRopNZ%2FY4iNPJqZfG4P0CuuBJty9Kr%2Bam%2BxtG"
     "UoZpsxjGKec%2F%2F%2Fts7TCew%2FYN5nLI7Gv1nqy8ZmnfWf7j%2B2oFf0xGFDgDNT%2BS7bZlgJGmGjeNkCDkFU"
     "eMrSRdkvCpz00RZX9u9XNYeLQedKnFjtJ0e8cqM4sHU1J2f6Gy2HBeJ%2BIk5A%2FJMl6nPtdN0%2FgTgFzc1o%2FP"
     "zaEw9gSQpEjWshJOXNSO%2BcMGWCz3LWis7U%2Fke%2Ftuit7kB3MlemvjlD6uCDnQmisz9vupwRmMgXtMN%2BWz1X"
     "YPDOT%2FrZOv8q%2FdHvCHXrx9ai%2FUaEQg3tbm4Z7ro09JeG2BNlioC2%3D"},
    {"情感", "https",
     "7qV1MuNNSaak3dy2y7qcp3IDWtwg%2Bpk%2BIiiELNeyX9n2BbJdCjXw%2BNIQvxuWav%2BvbNxSq50K%2FKGU8eAk"
     "yRSaUq0tN3vMKR0PEvi3puJCoET6W%2Fapsse%2BfhrIQXU2%2BRvhkwF9bi05xqiZOZnzSC1%2B4EuVtmLJOK3qkR"
     "ulUS%2Bno%2B7l%2BDxlk%2BqfwnW%2FkYYGx2w%2BoIRR6OJHu5WFHYUz47WAinFiu8u3jXDl%2BhbbXu4oUS3vV6"
     "KRiFD%2FU%2B3kO%2BrbODJk2T7li1F1DtfZheWY6A%2B2wXaFgIs3KiJLUIpfP7N%2BjE9YBtyjzPf64kB77CWndo"
     "qsAmo9JviEC%2F%2BJFlNeDNOAYj0RhIzIP4j54X3fFgZYBDOrbGePB4eqqwFxtl5MGyuo3DSvtSiSxYU3RrUbnGjR"
     "slwXICT%2BqV7BIla%2FQ8mWcVFhz8emP5i5eylDN5XH%2B4%2BgybJhbH3tA10hQdc1u1O%2B7uUWUYbNxk2lgOkG"
     "gMqGgtp7NsjKW0wzQbIH3E6qavE9wilzJm4c%2BvJlF%2BeLqMfn0IBpo02ygjYtLMZls8JiXt%2F2kHPdfaAfOQQ1"
     "4983eUcciuZXDS0AOqTrN7VaYYrvU5jbT8P0Kx2V0lBI5PQIk%2Fcw93iMrATRhFR9PnmZ6x2b%2BbRmGAJBwZeFmD"
     "jIt7pfGGHr7P7wvQoVKvaTLJthX5%2BxR0LVhg0Evu%2BLusB3IZXNdHx84%2BC%2B%2FBEPukI%2FlvgrATJlgUt7"
     "sLZ8Ce7xHJde%2BSIbakfKYa0SpHisiyTQmKLmfg18H%2BlmEifyt%2FUUpX%3D"},
    {"动漫", "https",
     "LVFm53RAUNIyg%2FxXV6u10%2B%2FApsJpPOkQ5Mh%2BJoRYLOZDa6ldeAsoziFnXDLAxV9va%2FKdzP4sH6wB%2Ff"
     "nIl9%2BzT9AOkVozAr%2FkIz%2Bu0V5Dj2V%2FJ2ID1pQczFym%2Bd2TiOVuEZGRxjLBu%2Bu6JHwP0ScbbN3QcU15"
     "4r%2FOgp%2FQgyc4kzHWhdASQL%2F8HlV6VCAvMnsoSsCIlrTb3Ily3MmzZRzvHXYK8qp%2FU%2BaBJIrIgdbiEaaM"
     "twW4jZvpt16b9hgKwz6iIJDGGLCZBzZZ2GQYI42Twdguq4AYc9LyDPjnroYiExjCcibvh7qOoqTGYunFrUfATvaU7P"
     "bM%2FxlaWVy91amxFciB23iPqk%2FPW6E1cGJdUmZIb16zij%2BpqwKqORlzRrb9so76DLlAfBQQ3TfSOs59fpAIfB"
     "gTT%2B%2FuPSXdpcKhT6636wtolc3Wx2OfeUWjdhC8WmE3%2FObAa3HmoVrcgDTD17wIwM8gO%2B2Zcucw0Mg5CHGD"
     "KGLkWPGOv1TGlLucmFCqe2vJxTbFXXCaCsnZ%2FxTqj9%2B2PjBt2OopgE%2FYkjuZe1F5gHjo%2B%2B2ruhEGPtJu"
     "eae7hxNQZbt%2Fm4CKGz1mqTeLQJgkU7gq9E8VCnw2lDRXTFeQsAU0%2BBDr7g%2BN4btRcAV3XOO21lQbdH2jIlEV"
     "P1IQU%2BivtDxuJSSnmjZ5w9C79o2loLjCb6z4P%2FQjDZfXZGql46aQ2C77ki3x7sTZpqVru59IhF7lcqG2AQ7xz%"
     "2BBeKsCFI%2FDz%2BorUYw9SGmaBB4hx%2BX%2Buoa%2BBZNpjg%2BiK86eqZl%3D"},
};
// clang-format on

// The content API host in force: the override or kContentApiHost.
const char* content_api_host();
// The update server's base URL in force. The setter's text comes first and is looked up on each
// call; otherwise the environment value is used, read once on the first call that finds no setter
// text, and then the constant. The result is returned exactly as supplied, with no check and no
// slash added, so an override should have the same form as kUpdateFallbackBaseUrl, with a scheme
// and a closing slash. The pointer belongs to this module and must not be freed. It stays readable
// after a later set_update_fallback_base_url but keeps the old text, so call again to see a
// change.
const char* update_fallback_base_url();
// Tests point the fallback base URL at a server they start later than the environment is
// read; the program never calls this.
void set_update_fallback_base_url(const char* url);

} // namespace xq::deployment
