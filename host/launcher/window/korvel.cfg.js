// korvel.cfg: the browser-window script (the browser skips this first line).
// Runs once at browser start with chrome rights, then sets up every browser window. It meets
// the core only through the JSON state files of the data directory and the extension only
// through its page addresses. Log lines go to standard output (browser.log), in Russian.
(function korvelWindowScript() {
  const START_URL = "__START_URL__";
  const PANEL_URL = "__PANEL_URL__";
  const DEVICES_URL = "__DEVICES_URL__";
  const VERSION = "__VERSION__";
  const SITE_URL = "__SITE_URL__";

  const log = (text) => { try { dump("korvel.cfg: " + text + "\n"); } catch (e) {} };
  const report = (e) => { try { Components.utils.reportError(e); } catch (x) { log(String(e)); } };
  const guard = (fn) => { try { fn(); } catch (e) { report(e); } };
  const guardArea = (area, fn) => { try { fn(); } catch (e) { log(area + ": " + e); } };
  const later = (win, fn, ms) => win.setTimeout(() => { try { fn(); } catch (e) { report(e); } }, ms || 0);
  const errText = (e) => (e && e.message) ? e.message : String(e);

  // Marks a text that is translated later through a variable, so the dictionary has it.
  const N = (text) => text;

  // I18N-BEGIN (written by i18n.py from translations.json; never edit by hand)
  const KORVEL_I18N = {
    "en": {
      " · {} мс": " · {} ms",
      " · заряжается": " · charging",
      "uBlock Origin не установлен": "uBlock Origin is not installed",
      "{} (этот компьютер)": "{} (this computer)",
      "{} · {} вкл.": "{} · {} tabs",
      "{} занято из {}": "{} used of {}",
      "{} из {}": "{} of {}",
      "{} мин": "{} min",
      "{} свободно": "{} free",
      "{} ч": "{} h",
      "Активная вкладка": "Active tab",
      "Архив": "Archive",
      "Аудио": "Audio",
      "Б": "B",
      "Браузер": "Browser",
      "Видео": "Video",
      "Вкладки всех устройств →": "Tabs of all devices →",
      "Вкладки этого компьютера · {}": "Tabs of this computer · {}",
      "Все чаты →": "All chats →",
      "Вы: ": "You: ",
      "ГБ": "GB",
      "Данные сайта удалены": "Site data deleted",
      "Для разработчика": "For the developer",
      "Документ": "Document",
      "Достоверно": "Verified",
      "Другие устройства": "Other devices",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "If something does not work right (echo or noise in a call, the microphone, the connection), send the log to the developer through the Communicator.",
      "Журнал для разработчика…": "Developer log…",
      "Заряд": "Battery",
      "КБ": "KB",
      "Картинка": "Picture",
      "Коммуникатор": "Communicator",
      "Компоненты Korvel Veko": "Korvel Veko components",
      "Компьютер": "Computer",
      "Контакт": "Contact",
      "МБ": "MB",
      "Мои устройства": "My devices",
      "На устройстве «{}» активна: ": "Active on “{}”: ",
      "Настройки →": "Settings →",
      "Новая вкладка": "New tab",
      "Ноутбук": "Laptop",
      "О приложении": "About",
      "Обзор устройств →": "Devices overview →",
      "Облако": "Cloud",
      "Открыть": "Open",
      "Открыть Облако →": "Open the Cloud →",
      "ПБ": "PB",
      "Перевести страницу": "Translate page",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "Translation is not supported on this computer (WebAssembly SIMD is needed)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "Translation did not open: no connection to the language model server. Details are in the log",
      "Перевод страниц выключен": "Page translation is turned off",
      "Планшет": "Tablet",
      "Поисковые сервисы": "Search services",
      "Получение {} файла": "Receiving {} file",
      "Получение {} файлов": "Receiving {} files",
      "Последнее": "Recent",
      "Последние разговоры": "Recent conversations",
      "Разрешение отозвано": "Permission revoked",
      "Регистратор": "Registrar",
      "Режим невидимки": "Stealth mode",
      "Режим невидимки…": "Stealth mode…",
      "Режим хранения: {}": "Storage mode: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "A site of the DHT network: the connection is encrypted by the peer-to-peer link and verified with the Korvel server’s key",
      "Свободно": "Free",
      "Связь": "Link",
      "Сделан на базе движка Gecko {}": "Built on the Gecko {} engine",
      "Семья": "Family",
      "Сервер": "Server",
      "Сессии Терминала": "Terminal sessions",
      "Сеть": "Network",
      "Система": "System",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "The service extension has not loaded yet; try again in a few seconds",
      "Смартфон": "Smartphone",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Snapshot: what the tab showed when you left it",
      "Сохранить страницу в Облако": "Save page to the Cloud",
      "Сохранить страницу в Облако (Ctrl+S)": "Save page to the Cloud (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "The page is still loading; try again",
      "ТБ": "TB",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Only a plain Browser without history or components, for when it is not safe around you. To leave, type “pin” and the PIN in the address bar.",
      "Файл": "File",
      "Фото": "Photo",
      "Хранилище": "Storage",
      "Эту страницу перевести нельзя — переводятся сайты": "This page cannot be translated; only web sites are translated",
      "авто": "auto",
      "адрес должен начинаться с http:// или https://": "the address must begin with http:// or https://",
      "в сети": "online",
      "в сети {} из {}": "{} of {} online",
      "версия {}": "version {}",
      "вчера": "yesterday",
      "готов": "ready",
      "других вкладок нет": "no other tabs",
      "других устройств нет": "no other devices",
      "зеркало на двух узлах": "mirror on two nodes",
      "зона .dht": ".dht zone",
      "к этому компьютеру": "to this computer",
      "кабель": "cable",
      "мобильная сеть": "mobile network",
      "напрямую": "direct",
      "не известно": "unknown",
      "не на связи": "offline",
      "неверная просьба": "invalid request",
      "нет": "none",
      "нет разговоров": "no conversations",
      "нет такой поисковой системы": "no such search engine",
      "нет устройства хранения": "no storage device",
      "нет устройства хранения на связи": "no storage device online",
      "новая версия": "new version",
      "обновлено {}": "updated {}",
      "отсюда": "from here",
      "разговоров пока нет": "no conversations yet",
      "с «{}» · {}": "from “{}” · {}",
      "с «{}» · {} из {}": "from “{}” · {} of {}",
      "с «{}» · принято": "from “{}” · received",
      "свободно {}": "{} free",
      "свободно {} из {}": "{} free of {}",
      "сейчас": "now",
      "служебное расширение ещё не загружено": "the service extension is not loaded yet",
      "стартовая страница": "start page",
      "только это устройство": "this device only",
      "уведомление": "notification",
      "устройства": "a device",
      "устройство по умолчанию": "default device",
      "через relay": "via relay",
    },
    "ar": {
      " · {} мс": " · {} مللي ث",
      " · заряжается": " · يُشحن",
      "uBlock Origin не установлен": "لم يُثبَّت uBlock Origin",
      "{} (этот компьютер)": "{} (هذا الحاسوب)",
      "{} · {} вкл.": "{} · {} علامات تبويب",
      "{} занято из {}": "{} مستخدم من {}",
      "{} из {}": "{} من {}",
      "{} мин": "{} د",
      "{} свободно": "{} متاح",
      "{} ч": "{} س",
      "Активная вкладка": "اللسان النشط",
      "Архив": "أرشيف",
      "Аудио": "صوت",
      "Б": "بايت",
      "Браузер": "المتصفح",
      "Видео": "فيديو",
      "Вкладки всех устройств →": "ألسنة كل الأجهزة ←",
      "Вкладки этого компьютера · {}": "ألسنة هذا الحاسوب · {}",
      "Все чаты →": "كل المحادثات ←",
      "Вы: ": "أنت: ",
      "ГБ": "ج.ب",
      "Данные сайта удалены": "حُذفت بيانات الموقع",
      "Для разработчика": "للمطوّر",
      "Документ": "مستند",
      "Достоверно": "موثوق",
      "Другие устройства": "أجهزة أخرى",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "إذا لم يعمل شيء كما يجب (صدى أو ضجيج في المكالمة، الميكروفون، الاتصال)، فأرسل السجل إلى المطوّر عبر المراسل.",
      "Журнал для разработчика…": "سجل المطوّر…",
      "Заряд": "البطارية",
      "КБ": "ك.ب",
      "Картинка": "صورة",
      "Коммуникатор": "المراسل",
      "Компоненты Korvel Veko": "مكوّنات Korvel Veko",
      "Компьютер": "حاسوب",
      "Контакт": "جهة اتصال",
      "МБ": "م.ب",
      "Мои устройства": "أجهزتي",
      "На устройстве «{}» активна: ": "نشط على «{}»: ",
      "Настройки →": "الإعدادات ←",
      "Новая вкладка": "لسان جديد",
      "Ноутбук": "حاسوب محمول",
      "О приложении": "حول التطبيق",
      "Обзор устройств →": "نظرة على الأجهزة ←",
      "Облако": "السحابة",
      "Открыть": "فتح",
      "Открыть Облако →": "فتح السحابة ←",
      "ПБ": "ب.ب",
      "Перевести страницу": "ترجمة الصفحة",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "الترجمة غير مدعومة على هذا الحاسوب (يلزم WebAssembly SIMD)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "لم تُفتح الترجمة — لا اتصال بخادم النماذج اللغوية. التفاصيل في السجل",
      "Перевод страниц выключен": "ترجمة الصفحات معطّلة",
      "Планшет": "جهاز لوحي",
      "Поисковые сервисы": "خدمات البحث",
      "Получение {} файла": "استلام {} ملف",
      "Получение {} файлов": "استلام {} ملفات",
      "Последнее": "الأحدث",
      "Последние разговоры": "آخر المحادثات",
      "Разрешение отозвано": "أُلغي الإذن",
      "Регистратор": "المسجِّل",
      "Режим невидимки": "وضع التخفّي",
      "Режим невидимки…": "وضع التخفّي…",
      "Режим хранения: {}": "وضع التخزين: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "موقع من شبكة DHT: الاتصال مشفَّر بالربط بين الأجهزة ومُتحقَّق منه بمفتاح خادم Korvel",
      "Свободно": "متاح",
      "Связь": "الاتصال",
      "Сделан на базе движка Gecko {}": "مبني على محرك Gecko {}",
      "Семья": "العائلة",
      "Сервер": "خادم",
      "Сессии Терминала": "جلسات الطرفية",
      "Сеть": "الشبكة",
      "Система": "النظام",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "لم تُحمَّل الإضافة الخدمية بعد — حاول بعد بضع ثوانٍ",
      "Смартфон": "هاتف ذكي",
      "Снимок: что было на вкладке, когда вы от неё ушли": "لقطة: ما كان في اللسان حين غادرته",
      "Сохранить страницу в Облако": "حفظ الصفحة في السحابة",
      "Сохранить страницу в Облако (Ctrl+S)": "حفظ الصفحة في السحابة (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "لا تزال الصفحة تُحمَّل — حاول مرة أخرى",
      "ТБ": "ت.ب",
      "Терминал →": "الطرفية ←",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "متصفح عادي فقط دون سجل أو مكوّنات — عندما لا يكون المكان آمنًا. للخروج: «pin» ثم رمز PIN في شريط العنوان.",
      "Файл": "ملف",
      "Фото": "صورة فوتوغرافية",
      "Хранилище": "التخزين",
      "Эту страницу перевести нельзя — переводятся сайты": "لا يمكن ترجمة هذه الصفحة — تُترجم المواقع فقط",
      "авто": "تلقائي",
      "адрес должен начинаться с http:// или https://": "يجب أن يبدأ العنوان بـ http:// أو https://",
      "в сети": "متصل",
      "в сети {} из {}": "{} من {} متصل",
      "версия {}": "الإصدار {}",
      "вчера": "أمس",
      "готов": "جاهز",
      "других вкладок нет": "لا ألسنة أخرى",
      "других устройств нет": "لا أجهزة أخرى",
      "зеркало на двух узлах": "مرآة على عقدتين",
      "зона .dht": "نطاق ‎.dht",
      "к этому компьютеру": "إلى هذا الحاسوب",
      "кабель": "سلك",
      "мобильная сеть": "شبكة الجوال",
      "напрямую": "مباشر",
      "не известно": "غير معروف",
      "не на связи": "غير متصل",
      "неверная просьба": "طلب غير صالح",
      "нет": "لا",
      "нет разговоров": "لا محادثات",
      "нет такой поисковой системы": "لا يوجد محرك بحث بهذا الاسم",
      "нет устройства хранения": "لا جهاز تخزين",
      "нет устройства хранения на связи": "لا جهاز تخزين متصل",
      "новая версия": "إصدار جديد",
      "обновлено {}": "حُدِّث {}",
      "отсюда": "من هنا",
      "разговоров пока нет": "لا محادثات بعد",
      "с «{}» · {}": "من «{}» · {}",
      "с «{}» · {} из {}": "من «{}» · {} من {}",
      "с «{}» · принято": "من «{}» · تم الاستلام",
      "свободно {}": "{} متاح",
      "свободно {} из {}": "{} متاح من {}",
      "сейчас": "الآن",
      "служебное расширение ещё не загружено": "لم تُحمَّل الإضافة الخدمية بعد",
      "стартовая страница": "صفحة البداية",
      "только это устройство": "هذا الجهاز فقط",
      "уведомление": "إشعار",
      "устройства": "جهاز",
      "устройство по умолчанию": "الجهاز الافتراضي",
      "через relay": "عبر relay",
    },
    "fa-AF": {
      " · {} мс": " · {} م‌ث",
      " · заряжается": " · در حال شارژ",
      "uBlock Origin не установлен": "uBlock Origin نصب نشد",
      "{} (этот компьютер)": "{} (این کامپیوتر)",
      "{} · {} вкл.": "{} · {} زبانه",
      "{} занято из {}": "{} پر از {}",
      "{} из {}": "{} از {}",
      "{} мин": "{} دقیقه",
      "{} свободно": "{} آزاد",
      "{} ч": "{} ساعت",
      "Активная вкладка": "زبانهٔ فعال",
      "Архив": "بایگانی",
      "Аудио": "صدا",
      "Б": "بایت",
      "Браузер": "مرورگر",
      "Видео": "ویدیو",
      "Вкладки всех устройств →": "زبانه‌های همهٔ دستگاه‌ها ←",
      "Вкладки этого компьютера · {}": "زبانه‌های این کامپیوتر · {}",
      "Все чаты →": "همهٔ گفتگوها ←",
      "Вы: ": "شما: ",
      "ГБ": "گ.ب",
      "Данные сайта удалены": "داده‌های سایت پاک شد",
      "Для разработчика": "برای توسعه‌دهنده",
      "Документ": "سند",
      "Достоверно": "معتبر",
      "Другие устройства": "دستگاه‌های دیگر",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "اگر چیزی درست کار نمی‌کند (اکو یا نویز در تماس، میکروفون، ارتباط)، گزارش را از راه پیام‌رسان برای توسعه‌دهنده بفرستید.",
      "Журнал для разработчика…": "گزارش برای توسعه‌دهنده…",
      "Заряд": "باتری",
      "КБ": "ک.ب",
      "Картинка": "تصویر",
      "Коммуникатор": "پیام‌رسان",
      "Компоненты Korvel Veko": "اجزای Korvel Veko",
      "Компьютер": "کامپیوتر",
      "Контакт": "مخاطب",
      "МБ": "م.ب",
      "Мои устройства": "دستگاه‌های من",
      "На устройстве «{}» активна: ": "فعال در «{}»: ",
      "Настройки →": "تنظیمات ←",
      "Новая вкладка": "زبانهٔ نو",
      "Ноутбук": "لپ‌تاپ",
      "О приложении": "دربارهٔ برنامه",
      "Обзор устройств →": "نمای دستگاه‌ها ←",
      "Облако": "ابر",
      "Открыть": "باز کردن",
      "Открыть Облако →": "باز کردن ابر ←",
      "ПБ": "پ.ب",
      "Перевести страницу": "ترجمهٔ صفحه",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "ترجمه روی این کامپیوتر پشتیبانی نمی‌شود (WebAssembly SIMD لازم است)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "ترجمه باز نشد — با سرور مدل‌های زبانی ارتباطی نیست. جزئیات در گزارش است",
      "Перевод страниц выключен": "ترجمهٔ صفحه‌ها خاموش است",
      "Планшет": "تبلت",
      "Поисковые сервисы": "خدمات جستجو",
      "Получение {} файла": "دریافت {} فایل",
      "Получение {} файлов": "دریافت {} فایل",
      "Последнее": "تازه‌ها",
      "Последние разговоры": "گفتگوهای اخیر",
      "Разрешение отозвано": "اجازه پس گرفته شد",
      "Регистратор": "ثبت‌کننده",
      "Режим невидимки": "حالت پنهان",
      "Режим невидимки…": "حالت پنهان…",
      "Режим хранения: {}": "حالت ذخیره‌سازی: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "سایت شبکهٔ DHT: ارتباط با پیوند میان دستگاه‌ها رمزگذاری و با کلید سرور Korvel تأیید شده است",
      "Свободно": "آزاد",
      "Связь": "ارتباط",
      "Сделан на базе движка Gecko {}": "ساخته‌شده بر پایهٔ موتور Gecko {}",
      "Семья": "خانواده",
      "Сервер": "سرور",
      "Сессии Терминала": "نشست‌های ترمینال",
      "Сеть": "شبکه",
      "Система": "سیستم",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "افزونهٔ خدماتی هنوز بارگذاری نشده — چند ثانیه بعد دوباره امتحان کنید",
      "Смартфон": "گوشی هوشمند",
      "Снимок: что было на вкладке, когда вы от неё ушли": "عکس: آنچه هنگام ترک زبانه در آن بود",
      "Сохранить страницу в Облако": "ذخیرهٔ صفحه در ابر",
      "Сохранить страницу в Облако (Ctrl+S)": "ذخیرهٔ صفحه در ابر (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "صفحه هنوز بارگذاری می‌شود — دوباره امتحان کنید",
      "ТБ": "ت.ب",
      "Терминал →": "ترمینال ←",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "فقط مرورگر ساده بدون تاریخچه و اجزا — برای وقتی که اطراف امن نیست. برای خروج «pin» و PIN را در نوار نشانی بنویسید.",
      "Файл": "فایل",
      "Фото": "عکس",
      "Хранилище": "فضای ذخیره",
      "Эту страницу перевести нельзя — переводятся сайты": "این صفحه ترجمه نمی‌شود — فقط سایت‌ها ترجمه می‌شوند",
      "авто": "خودکار",
      "адрес должен начинаться с http:// или https://": "نشانی باید با http:// یا https:// آغاز شود",
      "в сети": "آنلاین",
      "в сети {} из {}": "{} از {} آنلاین",
      "версия {}": "نسخهٔ {}",
      "вчера": "دیروز",
      "готов": "آماده",
      "других вкладок нет": "زبانهٔ دیگری نیست",
      "других устройств нет": "دستگاه دیگری نیست",
      "зеркало на двух узлах": "آینه روی دو گره",
      "зона .dht": "منطقهٔ ‎.dht",
      "к этому компьютеру": "به این کامپیوتر",
      "кабель": "کابل",
      "мобильная сеть": "شبکهٔ موبایل",
      "напрямую": "مستقیم",
      "не известно": "نامعلوم",
      "не на связи": "آفلاین",
      "неверная просьба": "درخواست نامعتبر",
      "нет": "نیست",
      "нет разговоров": "گفتگویی نیست",
      "нет такой поисковой системы": "چنین موتور جستجویی نیست",
      "нет устройства хранения": "دستگاه ذخیره‌سازی نیست",
      "нет устройства хранения на связи": "هیچ دستگاه ذخیره‌سازی آنلاین نیست",
      "новая версия": "نسخهٔ نو",
      "обновлено {}": "به‌روز شده {}",
      "отсюда": "از این‌جا",
      "разговоров пока нет": "هنوز گفتگویی نیست",
      "с «{}» · {}": "از «{}» · {}",
      "с «{}» · {} из {}": "از «{}» · {} از {}",
      "с «{}» · принято": "از «{}» · دریافت شد",
      "свободно {}": "{} آزاد",
      "свободно {} из {}": "{} آزاد از {}",
      "сейчас": "اکنون",
      "служебное расширение ещё не загружено": "افزونهٔ خدماتی هنوز بارگذاری نشده",
      "стартовая страница": "صفحهٔ آغاز",
      "только это устройство": "فقط این دستگاه",
      "уведомление": "اعلان",
      "устройства": "دستگاه",
      "устройство по умолчанию": "دستگاه پیش‌فرض",
      "через relay": "از راه relay",
    },
    "fr": {
      " · {} мс": " · {} ms",
      " · заряжается": " · en charge",
      "uBlock Origin не установлен": "uBlock Origin n’est pas installé",
      "{} (этот компьютер)": "{} (cet ordinateur)",
      "{} · {} вкл.": "{} · {} onglets",
      "{} занято из {}": "{} utilisés sur {}",
      "{} из {}": "{} sur {}",
      "{} мин": "{} min",
      "{} свободно": "{} libres",
      "{} ч": "{} h",
      "Активная вкладка": "Onglet actif",
      "Архив": "Archive",
      "Аудио": "Audio",
      "Б": "o",
      "Браузер": "Navigateur",
      "Видео": "Vidéo",
      "Вкладки всех устройств →": "Onglets de tous les appareils →",
      "Вкладки этого компьютера · {}": "Onglets de cet ordinateur · {}",
      "Все чаты →": "Toutes les discussions →",
      "Вы: ": "Vous : ",
      "ГБ": "Go",
      "Данные сайта удалены": "Données du site supprimées",
      "Для разработчика": "Pour le développeur",
      "Документ": "Document",
      "Достоверно": "Vérifié",
      "Другие устройства": "Autres appareils",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "Si quelque chose ne fonctionne pas correctement (écho ou bruit pendant un appel, micro, connexion), envoyez le journal au développeur via le Communicateur.",
      "Журнал для разработчика…": "Journal pour le développeur…",
      "Заряд": "Batterie",
      "КБ": "Ko",
      "Картинка": "Image",
      "Коммуникатор": "Communicateur",
      "Компоненты Korvel Veko": "Composants de Korvel Veko",
      "Компьютер": "Ordinateur",
      "Контакт": "Contact",
      "МБ": "Mo",
      "Мои устройства": "Mes appareils",
      "На устройстве «{}» активна: ": "Actif sur « {} » : ",
      "Настройки →": "Paramètres →",
      "Новая вкладка": "Nouvel onglet",
      "Ноутбук": "Portable",
      "О приложении": "À propos",
      "Обзор устройств →": "Vue des appareils →",
      "Облако": "Cloud",
      "Открыть": "Ouvrir",
      "Открыть Облако →": "Ouvrir le Cloud →",
      "ПБ": "Po",
      "Перевести страницу": "Traduire la page",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "La traduction n’est pas prise en charge sur cet ordinateur (WebAssembly SIMD est nécessaire)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "La traduction ne s’est pas ouverte — pas de connexion au serveur des modèles de langue. Détails dans le journal",
      "Перевод страниц выключен": "La traduction des pages est désactivée",
      "Планшет": "Tablette",
      "Поисковые сервисы": "Services de recherche",
      "Получение {} файла": "Réception de {} fichier",
      "Получение {} файлов": "Réception de {} fichiers",
      "Последнее": "Récents",
      "Последние разговоры": "Conversations récentes",
      "Разрешение отозвано": "Autorisation révoquée",
      "Регистратор": "Registraire",
      "Режим невидимки": "Mode furtif",
      "Режим невидимки…": "Mode furtif…",
      "Режим хранения: {}": "Mode de stockage : {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "Site du réseau DHT : la connexion est chiffrée par le lien entre appareils et vérifiée par la clé du serveur Korvel",
      "Свободно": "Libre",
      "Связь": "Liaison",
      "Сделан на базе движка Gecko {}": "Construit sur le moteur Gecko {}",
      "Семья": "Famille",
      "Сервер": "Serveur",
      "Сессии Терминала": "Sessions du Terminal",
      "Сеть": "Réseau",
      "Система": "Système",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "L’extension de service n’est pas encore chargée — réessayez dans quelques secondes",
      "Смартфон": "Smartphone",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Instantané : ce que montrait l’onglet quand vous l’avez quitté",
      "Сохранить страницу в Облако": "Enregistrer la page dans le Cloud",
      "Сохранить страницу в Облако (Ctrl+S)": "Enregistrer la page dans le Cloud (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "La page est encore en chargement — réessayez",
      "ТБ": "To",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Seulement un Navigateur ordinaire sans historique ni composants, pour quand l’entourage n’est pas sûr. Pour sortir : « pin » et le PIN dans la barre d’adresse.",
      "Файл": "Fichier",
      "Фото": "Photo",
      "Хранилище": "Stockage",
      "Эту страницу перевести нельзя — переводятся сайты": "Cette page ne peut pas être traduite — seuls les sites le sont",
      "авто": "auto",
      "адрес должен начинаться с http:// или https://": "l’adresse doit commencer par http:// ou https://",
      "в сети": "en ligne",
      "в сети {} из {}": "{} sur {} en ligne",
      "версия {}": "version {}",
      "вчера": "hier",
      "готов": "prêt",
      "других вкладок нет": "aucun autre onglet",
      "других устройств нет": "aucun autre appareil",
      "зеркало на двух узлах": "miroir sur deux nœuds",
      "зона .dht": "zone .dht",
      "к этому компьютеру": "vers cet ordinateur",
      "кабель": "câble",
      "мобильная сеть": "réseau mobile",
      "напрямую": "direct",
      "не известно": "inconnu",
      "не на связи": "hors ligne",
      "неверная просьба": "demande invalide",
      "нет": "aucune",
      "нет разговоров": "aucune conversation",
      "нет такой поисковой системы": "ce moteur de recherche n’existe pas",
      "нет устройства хранения": "aucun appareil de stockage",
      "нет устройства хранения на связи": "aucun appareil de stockage en ligne",
      "новая версия": "nouvelle version",
      "обновлено {}": "mis à jour {}",
      "отсюда": "d’ici",
      "разговоров пока нет": "pas encore de conversation",
      "с «{}» · {}": "de « {} » · {}",
      "с «{}» · {} из {}": "de « {} » · {} sur {}",
      "с «{}» · принято": "de « {} » · reçu",
      "свободно {}": "{} libres",
      "свободно {} из {}": "{} libres sur {}",
      "сейчас": "maintenant",
      "служебное расширение ещё не загружено": "l’extension de service n’est pas encore chargée",
      "стартовая страница": "page d’accueil",
      "только это устройство": "cet appareil seulement",
      "уведомление": "notification",
      "устройства": "un appareil",
      "устройство по умолчанию": "appareil par défaut",
      "через relay": "via relay",
    },
    "de": {
      " · {} мс": " · {} ms",
      " · заряжается": " · wird geladen",
      "uBlock Origin не установлен": "uBlock Origin ist nicht installiert",
      "{} (этот компьютер)": "{} (dieser Computer)",
      "{} · {} вкл.": "{} · {} Tabs",
      "{} занято из {}": "{} von {} belegt",
      "{} из {}": "{} von {}",
      "{} мин": "{} Min.",
      "{} свободно": "{} frei",
      "{} ч": "{} Std.",
      "Активная вкладка": "Aktiver Tab",
      "Архив": "Archiv",
      "Аудио": "Audio",
      "Б": "B",
      "Браузер": "Browser",
      "Видео": "Video",
      "Вкладки всех устройств →": "Tabs aller Geräte →",
      "Вкладки этого компьютера · {}": "Tabs dieses Computers · {}",
      "Все чаты →": "Alle Chats →",
      "Вы: ": "Sie: ",
      "ГБ": "GB",
      "Данные сайта удалены": "Website-Daten gelöscht",
      "Для разработчика": "Für den Entwickler",
      "Документ": "Dokument",
      "Достоверно": "Verifiziert",
      "Другие устройства": "Andere Geräte",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "Wenn etwas nicht richtig funktioniert (Echo oder Rauschen im Anruf, Mikrofon, Verbindung), senden Sie das Protokoll über den Kommunikator an den Entwickler.",
      "Журнал для разработчика…": "Entwicklerprotokoll…",
      "Заряд": "Akku",
      "КБ": "KB",
      "Картинка": "Bild",
      "Коммуникатор": "Kommunikator",
      "Компоненты Korvel Veko": "Komponenten von Korvel Veko",
      "Компьютер": "Computer",
      "Контакт": "Kontakt",
      "МБ": "MB",
      "Мои устройства": "Meine Geräte",
      "На устройстве «{}» активна: ": "Aktiv auf „{}“: ",
      "Настройки →": "Einstellungen →",
      "Новая вкладка": "Neuer Tab",
      "Ноутбук": "Laptop",
      "О приложении": "Über die Anwendung",
      "Обзор устройств →": "Geräteübersicht →",
      "Облако": "Cloud",
      "Открыть": "Öffnen",
      "Открыть Облако →": "Cloud öffnen →",
      "ПБ": "PB",
      "Перевести страницу": "Seite übersetzen",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "Übersetzung wird auf diesem Computer nicht unterstützt (WebAssembly SIMD wird benötigt)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "Die Übersetzung wurde nicht geöffnet – keine Verbindung zum Server der Sprachmodelle. Einzelheiten im Protokoll",
      "Перевод страниц выключен": "Seitenübersetzung ist ausgeschaltet",
      "Планшет": "Tablet",
      "Поисковые сервисы": "Suchdienste",
      "Получение {} файла": "Empfang von {} Datei",
      "Получение {} файлов": "Empfang von {} Dateien",
      "Последнее": "Zuletzt",
      "Последние разговоры": "Letzte Unterhaltungen",
      "Разрешение отозвано": "Berechtigung entzogen",
      "Регистратор": "Registrar",
      "Режим невидимки": "Tarnmodus",
      "Режим невидимки…": "Tarnmodus…",
      "Режим хранения: {}": "Speichermodus: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "Eine Website des DHT-Netzes: Die Verbindung ist durch die Geräte-zu-Geräte-Verbindung verschlüsselt und mit dem Schlüssel des Korvel-Servers geprüft",
      "Свободно": "Frei",
      "Связь": "Verbindung",
      "Сделан на базе движка Gecko {}": "Basiert auf der Gecko-Engine {}",
      "Семья": "Familie",
      "Сервер": "Server",
      "Сессии Терминала": "Terminal-Sitzungen",
      "Сеть": "Netz",
      "Система": "System",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "Die Dienst-Erweiterung ist noch nicht geladen – versuchen Sie es in ein paar Sekunden",
      "Смартфон": "Smartphone",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Schnappschuss: was der Tab zeigte, als Sie ihn verlassen haben",
      "Сохранить страницу в Облако": "Seite in der Cloud speichern",
      "Сохранить страницу в Облако (Ctrl+S)": "Seite in der Cloud speichern (Strg+S)",
      "Страница ещё загружается — попробуйте ещё раз": "Die Seite lädt noch – versuchen Sie es erneut",
      "ТБ": "TB",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Nur ein einfacher Browser ohne Verlauf und Komponenten – für den Fall, dass es in der Nähe nicht sicher ist. Verlassen: „pin“ und die PIN in der Adressleiste.",
      "Файл": "Datei",
      "Фото": "Foto",
      "Хранилище": "Speicher",
      "Эту страницу перевести нельзя — переводятся сайты": "Diese Seite kann nicht übersetzt werden – übersetzt werden Websites",
      "авто": "automatisch",
      "адрес должен начинаться с http:// или https://": "die Adresse muss mit http:// oder https:// beginnen",
      "в сети": "online",
      "в сети {} из {}": "{} von {} online",
      "версия {}": "Version {}",
      "вчера": "gestern",
      "готов": "bereit",
      "других вкладок нет": "keine anderen Tabs",
      "других устройств нет": "keine anderen Geräte",
      "зеркало на двух узлах": "Spiegel auf zwei Knoten",
      "зона .dht": ".dht-Zone",
      "к этому компьютеру": "zu diesem Computer",
      "кабель": "Kabel",
      "мобильная сеть": "Mobilfunknetz",
      "напрямую": "direkt",
      "не известно": "unbekannt",
      "не на связи": "offline",
      "неверная просьба": "ungültige Anfrage",
      "нет": "keine",
      "нет разговоров": "keine Unterhaltungen",
      "нет такой поисковой системы": "diese Suchmaschine gibt es nicht",
      "нет устройства хранения": "kein Speichergerät",
      "нет устройства хранения на связи": "kein Speichergerät online",
      "новая версия": "neue Version",
      "обновлено {}": "aktualisiert {}",
      "отсюда": "von hier",
      "разговоров пока нет": "noch keine Unterhaltungen",
      "с «{}» · {}": "von „{}“ · {}",
      "с «{}» · {} из {}": "von „{}“ · {} von {}",
      "с «{}» · принято": "von „{}“ · empfangen",
      "свободно {}": "{} frei",
      "свободно {} из {}": "{} frei von {}",
      "сейчас": "jetzt",
      "служебное расширение ещё не загружено": "die Dienst-Erweiterung ist noch nicht geladen",
      "стартовая страница": "Startseite",
      "только это устройство": "nur dieses Gerät",
      "уведомление": "Benachrichtigung",
      "устройства": "einem Gerät",
      "устройство по умолчанию": "Standardgerät",
      "через relay": "über Relay",
    },
    "es": {
      " · {} мс": " · {} ms",
      " · заряжается": " · cargando",
      "uBlock Origin не установлен": "uBlock Origin no está instalado",
      "{} (этот компьютер)": "{} (este ordenador)",
      "{} · {} вкл.": "{} · {} pestañas",
      "{} занято из {}": "{} usados de {}",
      "{} из {}": "{} de {}",
      "{} мин": "{} min",
      "{} свободно": "{} libres",
      "{} ч": "{} h",
      "Активная вкладка": "Pestaña activa",
      "Архив": "Archivo comprimido",
      "Аудио": "Audio",
      "Б": "B",
      "Браузер": "Navegador",
      "Видео": "Vídeo",
      "Вкладки всех устройств →": "Pestañas de todos los dispositivos →",
      "Вкладки этого компьютера · {}": "Pestañas de este ordenador · {}",
      "Все чаты →": "Todos los chats →",
      "Вы: ": "Tú: ",
      "ГБ": "GB",
      "Данные сайта удалены": "Datos del sitio eliminados",
      "Для разработчика": "Para el desarrollador",
      "Документ": "Documento",
      "Достоверно": "Verificado",
      "Другие устройства": "Otros dispositivos",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "Si algo no funciona bien (eco o ruido en una llamada, el micrófono, la conexión), envía el registro al desarrollador a través del Comunicador.",
      "Журнал для разработчика…": "Registro para el desarrollador…",
      "Заряд": "Batería",
      "КБ": "KB",
      "Картинка": "Imagen",
      "Коммуникатор": "Comunicador",
      "Компоненты Korvel Veko": "Componentes de Korvel Veko",
      "Компьютер": "Ordenador",
      "Контакт": "Contacto",
      "МБ": "MB",
      "Мои устройства": "Mis dispositivos",
      "На устройстве «{}» активна: ": "Activa en «{}»: ",
      "Настройки →": "Ajustes →",
      "Новая вкладка": "Nueva pestaña",
      "Ноутбук": "Portátil",
      "О приложении": "Acerca de",
      "Обзор устройств →": "Resumen de dispositivos →",
      "Облако": "Nube",
      "Открыть": "Abrir",
      "Открыть Облако →": "Abrir la Nube →",
      "ПБ": "PB",
      "Перевести страницу": "Traducir la página",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "La traducción no es compatible con este ordenador (se necesita WebAssembly SIMD)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "La traducción no se abrió: no hay conexión con el servidor de modelos de idioma. Detalles en el registro",
      "Перевод страниц выключен": "La traducción de páginas está desactivada",
      "Планшет": "Tableta",
      "Поисковые сервисы": "Servicios de búsqueda",
      "Получение {} файла": "Recibiendo {} archivo",
      "Получение {} файлов": "Recibiendo {} archivos",
      "Последнее": "Recientes",
      "Последние разговоры": "Conversaciones recientes",
      "Разрешение отозвано": "Permiso revocado",
      "Регистратор": "Registrador",
      "Режим невидимки": "Modo invisible",
      "Режим невидимки…": "Modo invisible…",
      "Режим хранения: {}": "Modo de almacenamiento: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "Sitio de la red DHT: la conexión está cifrada por el enlace entre dispositivos y verificada con la clave del servidor de Korvel",
      "Свободно": "Libre",
      "Связь": "Enlace",
      "Сделан на базе движка Gecko {}": "Basado en el motor Gecko {}",
      "Семья": "Familia",
      "Сервер": "Servidor",
      "Сессии Терминала": "Sesiones del Terminal",
      "Сеть": "Red",
      "Система": "Sistema",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "La extensión de servicio aún no se ha cargado: inténtalo en unos segundos",
      "Смартфон": "Teléfono",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Instantánea: lo que mostraba la pestaña cuando la dejaste",
      "Сохранить страницу в Облако": "Guardar la página en la Nube",
      "Сохранить страницу в Облако (Ctrl+S)": "Guardar la página en la Nube (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "La página aún se está cargando: inténtalo de nuevo",
      "ТБ": "TB",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Solo un Navegador normal sin historial ni componentes, para cuando no es seguro a tu alrededor. Para salir: «pin» y el PIN en la barra de direcciones.",
      "Файл": "Archivo",
      "Фото": "Foto",
      "Хранилище": "Almacenamiento",
      "Эту страницу перевести нельзя — переводятся сайты": "Esta página no se puede traducir: se traducen los sitios web",
      "авто": "automático",
      "адрес должен начинаться с http:// или https://": "la dirección debe empezar por http:// o https://",
      "в сети": "en línea",
      "в сети {} из {}": "{} de {} en línea",
      "версия {}": "versión {}",
      "вчера": "ayer",
      "готов": "listo",
      "других вкладок нет": "no hay otras pestañas",
      "других устройств нет": "no hay otros dispositivos",
      "зеркало на двух узлах": "espejo en dos nodos",
      "зона .dht": "zona .dht",
      "к этому компьютеру": "a este ordenador",
      "кабель": "cable",
      "мобильная сеть": "red móvil",
      "напрямую": "directo",
      "не известно": "desconocido",
      "не на связи": "sin conexión",
      "неверная просьба": "solicitud no válida",
      "нет": "ninguna",
      "нет разговоров": "sin conversaciones",
      "нет такой поисковой системы": "no existe ese buscador",
      "нет устройства хранения": "sin dispositivo de almacenamiento",
      "нет устройства хранения на связи": "ningún dispositivo de almacenamiento en línea",
      "новая версия": "nueva versión",
      "обновлено {}": "actualizado {}",
      "отсюда": "desde aquí",
      "разговоров пока нет": "aún no hay conversaciones",
      "с «{}» · {}": "de «{}» · {}",
      "с «{}» · {} из {}": "de «{}» · {} de {}",
      "с «{}» · принято": "de «{}» · recibido",
      "свободно {}": "{} libres",
      "свободно {} из {}": "{} libres de {}",
      "сейчас": "ahora",
      "служебное расширение ещё не загружено": "la extensión de servicio aún no está cargada",
      "стартовая страница": "página de inicio",
      "только это устройство": "solo este dispositivo",
      "уведомление": "notificación",
      "устройства": "un dispositivo",
      "устройство по умолчанию": "dispositivo predeterminado",
      "через relay": "por relay",
    },
    "pt-BR": {
      " · {} мс": " · {} ms",
      " · заряжается": " · carregando",
      "uBlock Origin не установлен": "uBlock Origin não foi instalado",
      "{} (этот компьютер)": "{} (este computador)",
      "{} · {} вкл.": "{} · {} abas",
      "{} занято из {}": "{} usados de {}",
      "{} из {}": "{} de {}",
      "{} мин": "{} min",
      "{} свободно": "{} livres",
      "{} ч": "{} h",
      "Активная вкладка": "Aba ativa",
      "Архив": "Arquivo compactado",
      "Аудио": "Áudio",
      "Б": "B",
      "Браузер": "Navegador",
      "Видео": "Vídeo",
      "Вкладки всех устройств →": "Abas de todos os dispositivos →",
      "Вкладки этого компьютера · {}": "Abas deste computador · {}",
      "Все чаты →": "Todas as conversas →",
      "Вы: ": "Você: ",
      "ГБ": "GB",
      "Данные сайта удалены": "Dados do site excluídos",
      "Для разработчика": "Para o desenvolvedor",
      "Документ": "Documento",
      "Достоверно": "Verificado",
      "Другие устройства": "Outros dispositivos",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "Se algo não funcionar direito (eco ou ruído na chamada, microfone, conexão), envie o registro ao desenvolvedor pelo Comunicador.",
      "Журнал для разработчика…": "Registro para o desenvolvedor…",
      "Заряд": "Bateria",
      "КБ": "KB",
      "Картинка": "Imagem",
      "Коммуникатор": "Comunicador",
      "Компоненты Korvel Veko": "Componentes do Korvel Veko",
      "Компьютер": "Computador",
      "Контакт": "Contato",
      "МБ": "MB",
      "Мои устройства": "Meus dispositivos",
      "На устройстве «{}» активна: ": "Ativa em “{}”: ",
      "Настройки →": "Configurações →",
      "Новая вкладка": "Nova aba",
      "Ноутбук": "Notebook",
      "О приложении": "Sobre",
      "Обзор устройств →": "Visão dos dispositivos →",
      "Облако": "Nuvem",
      "Открыть": "Abrir",
      "Открыть Облако →": "Abrir a Nuvem →",
      "ПБ": "PB",
      "Перевести страницу": "Traduzir a página",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "A tradução não é compatível com este computador (é preciso WebAssembly SIMD)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "A tradução não abriu — sem conexão com o servidor de modelos de idioma. Detalhes no registro",
      "Перевод страниц выключен": "A tradução de páginas está desativada",
      "Планшет": "Tablet",
      "Поисковые сервисы": "Serviços de pesquisa",
      "Получение {} файла": "Recebendo {} arquivo",
      "Получение {} файлов": "Recebendo {} arquivos",
      "Последнее": "Recentes",
      "Последние разговоры": "Conversas recentes",
      "Разрешение отозвано": "Permissão revogada",
      "Регистратор": "Registrador",
      "Режим невидимки": "Modo invisível",
      "Режим невидимки…": "Modo invisível…",
      "Режим хранения: {}": "Modo de armazenamento: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "Site da rede DHT: a conexão é criptografada pelo enlace entre dispositivos e verificada pela chave do servidor Korvel",
      "Свободно": "Livre",
      "Связь": "Conexão",
      "Сделан на базе движка Gecko {}": "Baseado no motor Gecko {}",
      "Семья": "Família",
      "Сервер": "Servidor",
      "Сессии Терминала": "Sessões do Terminal",
      "Сеть": "Rede",
      "Система": "Sistema",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "A extensão de serviço ainda não carregou — tente em alguns segundos",
      "Смартфон": "Celular",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Instantâneo: o que a aba mostrava quando você saiu dela",
      "Сохранить страницу в Облако": "Salvar a página na Nuvem",
      "Сохранить страницу в Облако (Ctrl+S)": "Salvar a página na Nuvem (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "A página ainda está carregando — tente de novo",
      "ТБ": "TB",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Apenas um Navegador comum, sem histórico nem componentes, para quando não é seguro por perto. Para sair: “pin” e o PIN na barra de endereços.",
      "Файл": "Arquivo",
      "Фото": "Foto",
      "Хранилище": "Armazenamento",
      "Эту страницу перевести нельзя — переводятся сайты": "Esta página não pode ser traduzida — só sites são traduzidos",
      "авто": "automático",
      "адрес должен начинаться с http:// или https://": "o endereço deve começar com http:// ou https://",
      "в сети": "online",
      "в сети {} из {}": "{} de {} online",
      "версия {}": "versão {}",
      "вчера": "ontem",
      "готов": "pronto",
      "других вкладок нет": "nenhuma outra aba",
      "других устройств нет": "nenhum outro dispositivo",
      "зеркало на двух узлах": "espelho em dois nós",
      "зона .dht": "zona .dht",
      "к этому компьютеру": "para este computador",
      "кабель": "cabo",
      "мобильная сеть": "rede móvel",
      "напрямую": "direto",
      "не известно": "desconhecido",
      "не на связи": "offline",
      "неверная просьба": "pedido inválido",
      "нет": "nenhuma",
      "нет разговоров": "nenhuma conversa",
      "нет такой поисковой системы": "esse mecanismo de pesquisa não existe",
      "нет устройства хранения": "nenhum dispositivo de armazenamento",
      "нет устройства хранения на связи": "nenhum dispositivo de armazenamento online",
      "новая версия": "nova versão",
      "обновлено {}": "atualizado {}",
      "отсюда": "daqui",
      "разговоров пока нет": "ainda não há conversas",
      "с «{}» · {}": "de “{}” · {}",
      "с «{}» · {} из {}": "de “{}” · {} de {}",
      "с «{}» · принято": "de “{}” · recebido",
      "свободно {}": "{} livres",
      "свободно {} из {}": "{} livres de {}",
      "сейчас": "agora",
      "служебное расширение ещё не загружено": "a extensão de serviço ainda não foi carregada",
      "стартовая страница": "página inicial",
      "только это устройство": "só este dispositivo",
      "уведомление": "notificação",
      "устройства": "um dispositivo",
      "устройство по умолчанию": "dispositivo padrão",
      "через relay": "via relay",
    },
    "uz": {
      " · {} мс": " · {} ms",
      " · заряжается": " · quvvatlanmoqda",
      "uBlock Origin не установлен": "uBlock Origin o‘rnatilmadi",
      "{} (этот компьютер)": "{} (shu kompyuter)",
      "{} · {} вкл.": "{} · {} varaq",
      "{} занято из {}": "{} / {} band",
      "{} из {}": "{} / {}",
      "{} мин": "{} daq",
      "{} свободно": "{} bo‘sh",
      "{} ч": "{} soat",
      "Активная вкладка": "Faol varaq",
      "Архив": "Arxiv",
      "Аудио": "Audio",
      "Б": "B",
      "Браузер": "Brauzer",
      "Видео": "Video",
      "Вкладки всех устройств →": "Barcha qurilmalar varaqlari →",
      "Вкладки этого компьютера · {}": "Shu kompyuter varaqlari · {}",
      "Все чаты →": "Barcha chatlar →",
      "Вы: ": "Siz: ",
      "ГБ": "GB",
      "Данные сайта удалены": "Sayt ma’lumotlari o‘chirildi",
      "Для разработчика": "Dasturchi uchun",
      "Документ": "Hujjat",
      "Достоверно": "Tasdiqlangan",
      "Другие устройства": "Boshqa qurilmalar",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "Agar biror narsa to‘g‘ri ishlamasa (qo‘ng‘iroqda aks-sado yoki shovqin, mikrofon, aloqa), jurnalni Kommunikator orqali dasturchiga yuboring.",
      "Журнал для разработчика…": "Dasturchi uchun jurnal…",
      "Заряд": "Quvvat",
      "КБ": "KB",
      "Картинка": "Rasm",
      "Коммуникатор": "Kommunikator",
      "Компоненты Korvel Veko": "Korvel Veko komponentlari",
      "Компьютер": "Kompyuter",
      "Контакт": "Kontakt",
      "МБ": "MB",
      "Мои устройства": "Mening qurilmalarim",
      "На устройстве «{}» активна: ": "«{}» qurilmasida faol: ",
      "Настройки →": "Sozlamalar →",
      "Новая вкладка": "Yangi varaq",
      "Ноутбук": "Noutbuk",
      "О приложении": "Ilova haqida",
      "Обзор устройств →": "Qurilmalar sharhi →",
      "Облако": "Bulut",
      "Открыть": "Ochish",
      "Открыть Облако →": "Bulutni ochish →",
      "ПБ": "PB",
      "Перевести страницу": "Sahifani tarjima qilish",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "Bu kompyuterda tarjima qo‘llab-quvvatlanmaydi (WebAssembly SIMD kerak)",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "Tarjima ochilmadi — til modellari serveri bilan aloqa yo‘q. Tafsilotlar jurnalda",
      "Перевод страниц выключен": "Sahifalarni tarjima qilish o‘chirilgan",
      "Планшет": "Planshet",
      "Поисковые сервисы": "Qidiruv xizmatlari",
      "Получение {} файла": "{} ta fayl qabul qilinmoqda",
      "Получение {} файлов": "{} ta fayl qabul qilinmoqda",
      "Последнее": "So‘nggilari",
      "Последние разговоры": "So‘nggi suhbatlar",
      "Разрешение отозвано": "Ruxsat bekor qilindi",
      "Регистратор": "Registrator",
      "Режим невидимки": "Ko‘rinmas rejim",
      "Режим невидимки…": "Ko‘rinmas rejim…",
      "Режим хранения: {}": "Saqlash rejimi: {}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "DHT tarmog‘i sayti: ulanish qurilmalararo aloqa bilan shifrlangan va Korvel serveri kaliti bilan tekshirilgan",
      "Свободно": "Bo‘sh",
      "Связь": "Aloqa",
      "Сделан на базе движка Gecko {}": "Gecko {} dvigateli asosida yaratilgan",
      "Семья": "Oila",
      "Сервер": "Server",
      "Сессии Терминала": "Terminal seanslari",
      "Сеть": "Tarmoq",
      "Система": "Tizim",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "Xizmat kengaytmasi hali yuklanmadi — bir necha soniyadan keyin urinib ko‘ring",
      "Смартфон": "Smartfon",
      "Снимок: что было на вкладке, когда вы от неё ушли": "Surat: siz varaqdan chiqqaningizda unda nima bo‘lgani",
      "Сохранить страницу в Облако": "Sahifani Bulutga saqlash",
      "Сохранить страницу в Облако (Ctrl+S)": "Sahifani Bulutga saqlash (Ctrl+S)",
      "Страница ещё загружается — попробуйте ещё раз": "Sahifa hali yuklanmoqda — yana urinib ko‘ring",
      "ТБ": "TB",
      "Терминал →": "Terminal →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "Faqat tarixsiz va komponentlarsiz oddiy Brauzer — atrof xavfsiz bo‘lmagan hol uchun. Chiqish: manzil qatorida «pin» va PIN.",
      "Файл": "Fayl",
      "Фото": "Surat",
      "Хранилище": "Xotira",
      "Эту страницу перевести нельзя — переводятся сайты": "Bu sahifani tarjima qilib bo‘lmaydi — saytlar tarjima qilinadi",
      "авто": "avto",
      "адрес должен начинаться с http:// или https://": "manzil http:// yoki https:// bilan boshlanishi kerak",
      "в сети": "tarmoqda",
      "в сети {} из {}": "{} / {} tarmoqda",
      "версия {}": "versiya {}",
      "вчера": "kecha",
      "готов": "tayyor",
      "других вкладок нет": "boshqa varaqlar yo‘q",
      "других устройств нет": "boshqa qurilmalar yo‘q",
      "зеркало на двух узлах": "ikki tugunda ko‘zgu",
      "зона .dht": ".dht zonasi",
      "к этому компьютеру": "shu kompyuterga",
      "кабель": "kabel",
      "мобильная сеть": "mobil tarmoq",
      "напрямую": "to‘g‘ridan-to‘g‘ri",
      "не известно": "noma’lum",
      "не на связи": "aloqada emas",
      "неверная просьба": "noto‘g‘ri so‘rov",
      "нет": "yo‘q",
      "нет разговоров": "suhbatlar yo‘q",
      "нет такой поисковой системы": "bunday qidiruv tizimi yo‘q",
      "нет устройства хранения": "saqlash qurilmasi yo‘q",
      "нет устройства хранения на связи": "aloqada saqlash qurilmasi yo‘q",
      "новая версия": "yangi versiya",
      "обновлено {}": "yangilangan {}",
      "отсюда": "bu yerdan",
      "разговоров пока нет": "hozircha suhbatlar yo‘q",
      "с «{}» · {}": "«{}» dan · {}",
      "с «{}» · {} из {}": "«{}» dan · {} / {}",
      "с «{}» · принято": "«{}» dan · qabul qilindi",
      "свободно {}": "{} bo‘sh",
      "свободно {} из {}": "{} / {} bo‘sh",
      "сейчас": "hozir",
      "служебное расширение ещё не загружено": "xizmat kengaytmasi hali yuklanmagan",
      "стартовая страница": "boshlang‘ich sahifa",
      "только это устройство": "faqat shu qurilma",
      "уведомление": "bildirishnoma",
      "устройства": "qurilma",
      "устройство по умолчанию": "standart qurilma",
      "через relay": "relay orqali",
    },
    "zh-CN": {
      " · {} мс": " · {} 毫秒",
      " · заряжается": " · 充电中",
      "uBlock Origin не установлен": "uBlock Origin 未安装",
      "{} (этот компьютер)": "{}（此电脑）",
      "{} · {} вкл.": "{} · {} 个标签页",
      "{} занято из {}": "已用 {}，共 {}",
      "{} из {}": "{} / {}",
      "{} мин": "{} 分钟",
      "{} свободно": "可用 {}",
      "{} ч": "{} 小时",
      "Активная вкладка": "当前标签页",
      "Архив": "压缩包",
      "Аудио": "音频",
      "Б": "B",
      "Браузер": "浏览器",
      "Видео": "视频",
      "Вкладки всех устройств →": "所有设备的标签页 →",
      "Вкладки этого компьютера · {}": "此电脑的标签页 · {}",
      "Все чаты →": "所有聊天 →",
      "Вы: ": "我：",
      "ГБ": "GB",
      "Данные сайта удалены": "网站数据已删除",
      "Для разработчика": "致开发者",
      "Документ": "文档",
      "Достоверно": "已验证",
      "Другие устройства": "其他设备",
      "Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор.": "如果有什么不正常（通话中的回声或噪音、麦克风、连接），请通过通讯把日志发送给开发者。",
      "Журнал для разработчика…": "开发者日志…",
      "Заряд": "电量",
      "КБ": "KB",
      "Картинка": "图片",
      "Коммуникатор": "通讯",
      "Компоненты Korvel Veko": "Korvel Veko 组件",
      "Компьютер": "电脑",
      "Контакт": "联系人",
      "МБ": "MB",
      "Мои устройства": "我的设备",
      "На устройстве «{}» активна: ": "在“{}”上活动：",
      "Настройки →": "设置 →",
      "Новая вкладка": "新标签页",
      "Ноутбук": "笔记本电脑",
      "О приложении": "关于",
      "Обзор устройств →": "设备概览 →",
      "Облако": "云盘",
      "Открыть": "打开",
      "Открыть Облако →": "打开云盘 →",
      "ПБ": "PB",
      "Перевести страницу": "翻译页面",
      "Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)": "此电脑不支持翻译（需要 WebAssembly SIMD）",
      "Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале": "翻译未能打开——无法连接语言模型服务器。详情见日志",
      "Перевод страниц выключен": "页面翻译已关闭",
      "Планшет": "平板电脑",
      "Поисковые сервисы": "搜索服务",
      "Получение {} файла": "正在接收 {} 个文件",
      "Получение {} файлов": "正在接收 {} 个文件",
      "Последнее": "最近",
      "Последние разговоры": "最近的对话",
      "Разрешение отозвано": "权限已撤销",
      "Регистратор": "注册器",
      "Режим невидимки": "隐身模式",
      "Режим невидимки…": "隐身模式…",
      "Режим хранения: {}": "存储模式：{}",
      "Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel": "DHT 网络的网站：连接由设备间链路加密，并经 Korvel 服务器密钥验证",
      "Свободно": "可用",
      "Связь": "连接",
      "Сделан на базе движка Gecko {}": "基于 Gecko {} 引擎",
      "Семья": "家人",
      "Сервер": "服务器",
      "Сессии Терминала": "终端会话",
      "Сеть": "网络",
      "Система": "系统",
      "Служебное расширение ещё не загрузилось — попробуйте через несколько секунд": "服务扩展尚未加载——请几秒后再试",
      "Смартфон": "手机",
      "Снимок: что было на вкладке, когда вы от неё ушли": "快照：您离开标签页时它显示的内容",
      "Сохранить страницу в Облако": "将页面保存到云盘",
      "Сохранить страницу в Облако (Ctrl+S)": "将页面保存到云盘（Ctrl+S）",
      "Страница ещё загружается — попробуйте ещё раз": "页面仍在加载——请再试一次",
      "ТБ": "TB",
      "Терминал →": "终端 →",
      "Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса.": "仅保留没有历史记录和组件的普通浏览器——用于周围不安全的时候。退出：在地址栏输入“pin”和 PIN。",
      "Файл": "文件",
      "Фото": "照片",
      "Хранилище": "存储",
      "Эту страницу перевести нельзя — переводятся сайты": "此页面无法翻译——只翻译网站",
      "авто": "自动",
      "адрес должен начинаться с http:// или https://": "地址必须以 http:// 或 https:// 开头",
      "в сети": "在线",
      "в сети {} из {}": "{}/{} 在线",
      "версия {}": "版本 {}",
      "вчера": "昨天",
      "готов": "就绪",
      "других вкладок нет": "没有其他标签页",
      "других устройств нет": "没有其他设备",
      "зеркало на двух узлах": "双节点镜像",
      "зона .dht": ".dht 区域",
      "к этому компьютеру": "连到此电脑",
      "кабель": "有线",
      "мобильная сеть": "移动网络",
      "напрямую": "直连",
      "не известно": "未知",
      "не на связи": "离线",
      "неверная просьба": "无效的请求",
      "нет": "无",
      "нет разговоров": "没有对话",
      "нет такой поисковой системы": "没有这个搜索引擎",
      "нет устройства хранения": "没有存储设备",
      "нет устройства хранения на связи": "没有在线的存储设备",
      "новая версия": "新版本",
      "обновлено {}": "更新于 {}",
      "отсюда": "从这里",
      "разговоров пока нет": "还没有对话",
      "с «{}» · {}": "来自“{}” · {}",
      "с «{}» · {} из {}": "来自“{}” · {} / {}",
      "с «{}» · принято": "来自“{}” · 已接收",
      "свободно {}": "可用 {}",
      "свободно {} из {}": "可用 {}，共 {}",
      "сейчас": "刚刚",
      "служебное расширение ещё не загружено": "服务扩展尚未加载",
      "стартовая страница": "起始页",
      "только это устройство": "仅此设备",
      "уведомление": "通知",
      "устройства": "设备",
      "устройство по умолчанию": "默认设备",
      "через relay": "经 relay",
    },
  };
  // I18N-END

  const LANGS = ["ru", "en", "ar", "fa-AF", "fr", "de", "es", "pt-BR", "uz", "zh-CN"];
  const SYSTEM_LANG = { ru: "ru", en: "en", ar: "ar", fa: "fa-AF", prs: "fa-AF", fr: "fr", de: "de", es: "es",
                        pt: "pt-BR", uz: "uz", zh: "zh-CN" };
  let KORVEL_LANG = "";

  // The language for a value of korvel.lang and a system locale (null: unreadable).
  function langOf(chosen, systemLocale) {
    if (typeof chosen === "string" && LANGS.includes(chosen)) return chosen;
    if (typeof systemLocale !== "string") return "ru";
    const head = systemLocale.toLowerCase().split("-")[0];
    return SYSTEM_LANG[head] || "en";
  }
  function systemLocale() {
    try {
      return Components.classes["@mozilla.org/intl/ospreferences;1"]
        .getService(Components.interfaces.mozIOSPreferences).systemLocale;
    } catch (e) { return null; }
  }
  function korvelLang() {
    if (KORVEL_LANG) return KORVEL_LANG;
    let chosen = null;
    try { chosen = Services.prefs.getStringPref("korvel.lang", ""); } catch (e) {}
    KORVEL_LANG = langOf(chosen, systemLocale());
    return KORVEL_LANG;
  }
  function fill(text, values) {
    let next = 0;
    const val = (i) => (values[i] === undefined || values[i] === null) ? "" : String(values[i]);
    return text.replace(/\{(\d*)\}/g, (m, n) => n ? val(Number(n) - 1) : val(next++));
  }
  function T(strings, ...values) {
    const lang = korvelLang();
    const table = lang === "ru" ? null : KORVEL_I18N[lang];
    const fallback = lang === "ru" ? null : KORVEL_I18N.en;
    const look = (key) => (table && table[key]) || (fallback && fallback[key]) || null;
    if (typeof strings === "string") return look(strings) || strings;
    const key = strings.join("{}");
    const found = look(key);
    if (found) return fill(found, values);
    let out = strings[0];
    for (let i = 0; i < values.length; i++) {
      out += (values[i] === undefined || values[i] === null ? "" : String(values[i])) + strings[i + 1];
    }
    return out;
  }

  // ---- preferences set at browser start ----
  const LOCKED_OFF = [
    "toolkit.telemetry.enabled", "toolkit.telemetry.unified", "toolkit.telemetry.archive.enabled",
    "toolkit.telemetry.newProfilePing.enabled", "toolkit.telemetry.shutdownPingSender.enabled",
    "toolkit.telemetry.updatePing.enabled", "toolkit.telemetry.bhrPing.enabled",
    "toolkit.telemetry.firstShutdownPing.enabled", "datareporting.healthreport.uploadEnabled",
    "datareporting.policy.dataSubmissionEnabled", "datareporting.usage.uploadEnabled",
    "app.shield.optoutstudies.enabled", "app.normandy.enabled", "nimbus.rollouts.enabled",
    "browser.crashReports.unsubmittedCheck.autoSubmit2", "browser.tabs.crashReporting.sendReport",
    "browser.newtabpage.activity-stream.feeds.telemetry", "browser.newtabpage.activity-stream.telemetry",
    "browser.discovery.enabled", "browser.ipProtection.enabled",
  ];
  const LOCKED_EMPTY = ["toolkit.telemetry.server", "app.normandy.api_url", "breakpad.reportURL"];
  const TRACKING_OFF = [
    "privacy.resistFingerprinting", "privacy.resistFingerprinting.pbmode", "privacy.fingerprintingProtection",
    "privacy.fingerprintingProtection.pbmode", "privacy.baselineFingerprintingProtection",
    "privacy.trackingprotection.enabled", "privacy.trackingprotection.pbmode.enabled",
    "privacy.trackingprotection.fingerprinting.enabled", "privacy.trackingprotection.cryptomining.enabled",
    "privacy.trackingprotection.socialtracking.enabled", "privacy.trackingprotection.emailtracking.enabled",
    "privacy.query_stripping.enabled", "privacy.query_stripping.enabled.pbmode",
  ];

  guard(() => {
    for (const p of LOCKED_OFF) lockPref(p, false);
    for (const p of LOCKED_EMPTY) lockPref(p, "");
  });
  guard(() => {
    for (const p of TRACKING_OFF) lockPref(p, false);
    lockPref("browser.contentblocking.category", "custom");
    log("ПРОВЕРКА — защита от отслеживания и отпечатков выключена");
  });
  guard(() => {
    lockPref("browser.translations.enable", true);
    defaultPref("devtools.console.stdout.chrome", true);
  });
  guard(() => {
    defaultPref("media.videocontrols.picture-in-picture.video-toggle.enabled", false);
    defaultPref("media.videocontrols.picture-in-picture.enable-when-switching-tabs.enabled", false);
  });
  guard(() => defaultPref("browser.startup.homepage", START_URL));
  guard(() => defaultPref("browser.startup.page", 3));

  // The user's own values are read after this script first runs, so the steps that look at
  // them wait until the profile's preferences are in.
  let userPrefsDone = false;
  function userPrefSteps() {
    if (userPrefsDone) return;
    userPrefsDone = true;
    const P = Services.prefs;
    guard(() => {
      if (P.getStringPref("browser.ai.control.translations", "") === "blocked") {
        P.setStringPref("browser.ai.control.translations", "available");
      }
    });
    guard(() => P.setBoolPref("browser.fixup.domainsuffixwhitelist.dht", true));
    guard(() => {
      if (!P.getBoolPref("korvel.homepage.migrated", false)) {
        if (P.prefHasUserValue("browser.startup.homepage") &&
            P.getStringPref("browser.startup.homepage", "") === "about:home") {
          P.clearUserPref("browser.startup.homepage");
        }
        P.setBoolPref("korvel.homepage.migrated", true);
      }
    });
    guard(() => {
      if (!P.getBoolPref("korvel.startup.migrated", false)) {
        P.clearUserPref("browser.startup.page");
        P.setBoolPref("korvel.startup.migrated", true);
      }
    });
  }
  guard(() => {
    for (const topic of ["profile-after-change", "final-ui-startup"]) {
      Services.obs.addObserver(function once() {
        Services.obs.removeObserver(once, topic);
        userPrefSteps();
      }, topic);
    }
  });

  // ---- addresses ----
  const EXT_BASE = START_URL.slice(0, START_URL.lastIndexOf("/") + 1);
  const EXT_ORIGIN = EXT_BASE.replace(/\/$/, "");
  const LOCK_URL = PANEL_URL + "#lock";
  const DEVICES_DIR = DEVICES_URL.slice(0, DEVICES_URL.lastIndexOf("/") + 1);
  const COMM_URL = DEVICES_DIR + "communicator.html";
  const AI_URL = DEVICES_DIR + "ai.html";
  const TERM_URL = DEVICES_DIR + "terminal.html";
  const SNAPSHOT_URL = EXT_BASE + "snapshot.html";
  const SNAPSHOT_ICON = EXT_BASE + "icons/snapshot.svg";
  const REGISTRAR_URL = "http://registrar.dht/";
  const DEVICES_ADDR = "my_devices";
  const EXT_ID = "messenger@korvel";
  const BROWSER_PAGE_URL = SITE_URL + "browser";
  const MAKER_DOMAINS = ["mozilla.org", "mozilla.com", "firefox.com"];
  const PREFS_FIRST = "paneSearch";

  const noFragment = (u) => String(u || "").split("#")[0];
  const withoutScreenView = (u) => String(u || "").replace(/[?&]view=screen(?=$|[&#])/, "");
  const isSettingsAddr = (u) => /^about:(preferences|settings)/.test(u || "");
  const isLoginsAddr = (u) => /^about:logins/.test(u || "");
  const isDevicesAddr = (u) => noFragment(u).split("?")[0] === DEVICES_URL;
  const browserWindows = () => Array.from(Services.wm.getEnumerator("navigator:browser"));
  const systemPrincipal = () => Services.scriptSecurityManager.getSystemPrincipal();
  // A window element with its attributes.
  function xul(doc, tag, attrs) {
    const e = doc.createXULElement(tag);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    return e;
  }

  // ---- formatting ----
  function humanSize(n) {
    const units = [N("Б"), N("КБ"), N("МБ"), N("ГБ"), N("ТБ"), N("ПБ")];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1000 && u < units.length - 1) { v /= 1024; u++; }
    const num = (v >= 10 || u === 0) ? String(Math.round(v)) : v.toFixed(1).replace(".", ",");
    return num + " " + T(units[u]);
  }
  function agoText(ms, now) {
    if (typeof ms !== "number" || !ms || isNaN(ms)) return "";
    now = now === undefined ? Date.now() : now;
    const d = now - ms;
    if (d < 60000) return T("сейчас");
    if (d < 3600000) return T`${Math.floor(d / 60000)} мин`;
    const then = new Date(ms);
    const today = new Date(now);
    const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() &&
      a.getDate() === b.getDate();
    if (sameDay(then, today)) return T`${Math.floor(d / 3600000)} ч`;
    const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
    if (sameDay(then, yesterday)) return T("вчера");
    const two = (x) => String(x).padStart(2, "0");
    return two(then.getDate()) + "." + two(then.getMonth() + 1);
  }
  function receivingText(n) {
    return (n % 10 === 1 && n % 100 !== 11) ? T`Получение ${n} файла` : T`Получение ${n} файлов`;
  }
  const countText = (n) => n > 99 ? "99+" : (n > 0 ? String(n) : "");

  // The file interfaces are globals of a window, not of this script's scope.
  let chromeGlobal = null;
  const liveGlobal = () => {
    if (!chromeGlobal || chromeGlobal.closed) chromeGlobal = Services.wm.getMostRecentWindow("navigator:browser");
    return chromeGlobal;
  };
  const IO = () => (typeof IOUtils !== "undefined" ? IOUtils : liveGlobal().IOUtils);
  const PU = () => (typeof PathUtils !== "undefined" ? PathUtils : liveGlobal().PathUtils);
  const WEP = () => (typeof WebExtensionPolicy !== "undefined" ? WebExtensionPolicy : liveGlobal().WebExtensionPolicy);

  // ---- process-wide state ----
  let lockedNow = false;
  let stealthNow = false;
  let lockPath = null;
  function dataDir() {
    return Services.dirsvc.get("ProfD", Components.interfaces.nsIFile).parent.path;
  }
  function dataFile(name) { return PU().join(dataDir(), name); }
  async function readJson(path) {
    try { return await IO().readJSON(path); } catch (e) { return undefined; }
  }

  // ---- component screens ----
  const SECTIONS = {
    storage: "storage", downloads: "storage", history: "storage", tabs: "storage", journal: "storage",
    switch: "switch", stats: "switch", gateways: "switch", updates: "switch", web: "switch", term: "switch",
    config: "switch",
  };
  function fragmentOf(u) { const i = String(u || "").indexOf("#"); return i < 0 ? "" : u.slice(i + 1); }
  function sectionOf(u) {
    if (!isDevicesAddr(u)) return null;
    const first = fragmentOf(u).split("/")[0];
    return SECTIONS[first] ? first : "storage";
  }
  function requestOf(u) {
    const f = fragmentOf(u);
    const i = f.indexOf("/");
    return i < 0 ? null : f.slice(i + 1);
  }
  const componentOf = (key) => SECTIONS[key] || key;
  // A tab's address; a tab not loaded yet has it in the session store's last entry, and with
  // `typed` a load that failed still counts as the address that was asked for.
  function tabAddressOf(win, tab, typed) {
    const b = tab.linkedBrowser;
    let u = b && b.currentURI ? b.currentURI.asciiSpec : "";
    if (typed && (!u || u === "about:blank") && b && b.userTypedValue) u = b.userTypedValue;
    if ((!u || u === "about:blank") && win.SessionStore) {
      try {
        const st = JSON.parse(win.SessionStore.getTabState(tab));
        const e = st.entries && st.entries[(st.index || st.entries.length) - 1];
        if (e && e.url) u = e.url;
      } catch (e) {}
    }
    return u;
  }
  function buttonFor(key) {
    if (!key) return "browser";
    if (key === "passwords") return "storage";
    if (key === "settings") return "switch";
    return componentOf(key);
  }
  function kindOf(key) {
    if (key === "communicator") return "chat";
    if (key === "ai") return "ai";
    if (key === "registrar") return "reg";
    if (key === "settings") return "prefs";
    if (key === "passwords") return "logins";
    return "ext";
  }
  function addressFor(key, extra) {
    switch (kindOf(key)) {
      case "chat": return COMM_URL + "?view=screen";
      case "ai": return AI_URL + "?view=screen";
      case "reg": return REGISTRAR_URL;
      case "prefs": return "about:preferences" + (extra || "");
      case "logins": return extra || "about:logins";
      default: return DEVICES_URL + "?view=screen#" + (extra || key);
    }
  }
  const isExtKind = (kind) => kind === "ext" || kind === "chat" || kind === "ai";
  function allowedIn(kind, u) {
    if (!u || u === "about:blank") return true;
    if (isExtKind(kind)) return u.startsWith(EXT_BASE);
    if (kind === "reg") return u.startsWith(REGISTRAR_URL);
    if (kind === "prefs") return isSettingsAddr(u);
    if (kind === "logins") return isLoginsAddr(u);
    return false;
  }
  const ownPage = (kind) => kind === "ext" ? addressFor("storage") : addressFor(
    { chat: "communicator", ai: "ai", reg: "registrar", prefs: "settings", logins: "passwords" }[kind]);

  function screens(win) {
    const doc = win.document;
    const gBrowser = win.gBrowser;
    const views = {};
    const broken = new Set();
    let openKey = "";
    let ownSwitches = 0;
    const root = doc.documentElement;

    const box = doc.createXULElement("box");
    box.id = "korvel-screen";
    const stack = doc.createXULElement("stack");
    stack.className = "asc-stack";
    stack.setAttribute("flex", "1");
    box.appendChild(stack);
    doc.getElementById("browser").appendChild(box);

    const api = {
      onKey: null,
      key: () => openKey,
      open: (key, extra) => open(key, extra),
      close: () => close(),
      views,
      broken,
    };

    function measureGap() {
      const btn = doc.querySelector("#korvel-sections .as-btn[selected]");
      const content = doc.getElementById("tabbrowser-tabbox") || doc.getElementById("browser");
      if (!btn || !content) return;
      const b = btn.getBoundingClientRect();
      const border = parseFloat(win.getComputedStyle(btn).borderBottomWidth) || 0;
      const gap = Math.max(0, content.getBoundingClientRect().top - (b.bottom - border));
      root.style.setProperty("--korvel-tab-gap", gap.toFixed(2) + "px");
    }
    function signal() {
      if (openKey) root.setAttribute("korvel-screen", openKey);
      else root.removeAttribute("korvel-screen");
      if (api.onKey) guard(() => api.onKey(openKey));
      if (openKey) measureGap();
    }
    win.addEventListener("resize", () => { if (openKey) guard(measureGap); });

    function selectOwn(tab) {
      ownSwitches++;
      gBrowser.selectedTab = tab;
      later(win, () => { ownSwitches--; });
    }
    // An address that failed to load (an extension switched off) is still what was asked for.
    function tabAddress(tab) { return tabAddressOf(win, tab, true); }
    function openAsTab(address) {
      const want = noFragment(withoutScreenView(address));
      for (const tab of gBrowser.tabs) {
        if (noFragment(tabAddress(tab)) === want) { selectOwn(tab); return; }
      }
      const tab = gBrowser.addTab(withoutScreenView(address), { triggeringPrincipal: systemPrincipal() });
      selectOwn(tab);
    }
    function markBroken(kind, address) {
      broken.add(kind);
      const v = views[kind];
      delete views[kind];
      if (v) guard(() => v.remove());
      if (openKey && kindOf(openKey) === kind) { openKey = ""; signal(); }
      const tab = gBrowser.addTab(withoutScreenView(address), { triggeringPrincipal: systemPrincipal() });
      selectOwn(tab);
    }
    function load(view, address, replace) {
      const flags = replace ? Components.interfaces.nsIWebNavigation.LOAD_FLAGS_REPLACE_HISTORY : 0;
      view.fixupAndLoadURIString(address, { triggeringPrincipal: systemPrincipal(), loadFlags: flags });
    }
    function lightScheme(view) {
      guard(() => { if (view.browsingContext) view.browsingContext.prefersColorSchemeOverride = "light"; });
    }

    // The browser's own prompt needs a tab; a screen answers its pages' requests itself.
    function cameraAnswer(view, req) {
      req = req || {};
      const origin = String(req.origin || "");
      const types = req.requestTypes || [];
      const actor = () => view.browsingContext.currentWindowGlobal.getActor("WebRTC");
      const send = (name, data) => guard(() => actor().sendAsyncMessage(name, data));
      const base = { callID: req.callID, windowID: req.windowID };
      const ok = origin === EXT_ORIGIN && types.length > 0 && types.every((t) => t === "Camera" || t === "Microphone");
      if (!ok) {
        log("камера экрана — отказ (" + origin + ", " + types.join(", ") + ")");
        send("webrtc:Deny", base);
        return;
      }
      const videos = req.videoInputDevices || req.videoDevices || [];
      const audios = req.audioInputDevices || req.audioDevices || [];
      const devices = [];
      if (types.includes("Camera") && videos.length) {
        guard(() => Services.perms.addFromPrincipal(view.contentPrincipal, "MediaManagerVideo",
          Services.perms.ALLOW_ACTION, Services.perms.EXPIRE_SESSION));
        devices.push(videos[0].deviceIndex);
      }
      if (types.includes("Microphone") && audios.length) devices.push(audios[0].deviceIndex);
      if (!devices.length) {
        log("камера экрана — нет устройств (" + types.join(", ") + ")");
        send("webrtc:Deny", base);
        return;
      }
      send("webrtc:Allow", Object.assign({ devices }, base));
    }

    function createView(kind, address) {
      let policy = null;
      if (isExtKind(kind)) {
        policy = WEP().getByID(EXT_ID);
        if (!policy) throw new Error(T("служебное расширение ещё не загружено"));
      }
      const view = xul(doc, "browser", { id: "korvel-screen-" + kind, class: "asc-browser", type: "content", flex: "1",
        disableglobalhistory: "true", context: "contentAreaContextMenu", tooltip: "aHTMLTooltip",
        autocompletepopup: "PopupAutoComplete", maychangeremoteness: "true" });
      if (policy) {
        view.setAttribute("messagemanagergroup", "webext-browsers");
        view.setAttribute("webextension-view-type", "sidebar");
        view.setAttribute("initialBrowsingContextGroupId", policy.browsingContextGroupId);
        for (const perm of ["camera", "microphone", "geo"]) {
          try {
            const pr = Services.scriptSecurityManager.createContentPrincipalFromOrigin(EXT_ORIGIN);
            if (Services.perms.testExactPermissionFromPrincipal(pr, perm) !== Services.perms.ALLOW_ACTION) {
              Services.perms.addFromPrincipal(pr, perm, Services.perms.ALLOW_ACTION);
            }
          } catch (e) { log("разрешения экрана: " + e); }
        }
      }
      let remoteType = null;
      if (kind !== "prefs") {
        try {
          remoteType = ChromeUtils.predictRemoteTypeForURI(Services.io.newURI(address), { window: win });
        } catch (e) {
          if (policy && policy.extension && policy.extension.remote) remoteType = "extension";
          else if (kind === "logins") remoteType = "privilegedabout";
        }
        if (policy && !(policy.extension && policy.extension.remote) && !WEP().useRemoteWebExtensions) {
          remoteType = null;
        }
      }
      if (remoteType) {
        view.setAttribute("remote", "true");
        view.setAttribute("remoteType", remoteType);
      }
      const listener = {
        QueryInterface: ChromeUtils.generateQI(["nsIWebProgressListener", "nsISupportsWeakReference"]),
        onLocationChange(progress, request, location) {
          if (!progress.isTopLevel) return;
          lightScheme(view);
          const addr = location ? location.asciiSpec : "";
          later(win, () => addressChanged(kind, view, addr));
        },
        onStateChange() {}, onProgressChange() {}, onStatusChange() {}, onSecurityChange() {},
        onContentBlockingEvent() {},
      };
      view._korvelListener = listener;
      const listen = () => guard(() => view.webProgress.addProgressListener(listener,
        Components.interfaces.nsIWebProgress.NOTIFY_LOCATION));
      const connect = () => {
        if (!policy) return;
        guard(() => {
          const { ExtensionParent } = ChromeUtils.importESModule("resource://gre/modules/ExtensionParent.sys.mjs");
          ExtensionParent.apiManager.emit("extension-browser-inserted", view);
        });
        guard(() => view.messageManager.loadFrameScript("chrome://extensions/content/ext-browser-content.js", false, true));
        guard(() => view.messageManager.sendAsyncMessage("Extension:InitBrowser", {}));
      };
      view.addEventListener("DidChangeBrowserRemoteness", () => { connect(); listen(); lightScheme(view); });
      view.addEventListener("DOMWindowClose", (ev) => { ev.stopPropagation(); close(); });
      if (policy) {
        view.fxrPermissionPrompt = (data) => cameraAnswer(view, data);
      }
      stack.appendChild(view);
      views[kind] = view;
      const start = () => {
        connect(); listen(); lightScheme(view);
        load(view, address, false);
        log("экран " + kind + " — " + (remoteType || "процесс браузера"));
      };
      if (remoteType) {
        let done = false;
        const go = () => { if (!done) { done = true; start(); } };
        view.addEventListener("XULFrameLoaderCreated", go, { once: true });
        let polls = 0;
        const poll = () => {
          if (done) return;
          if (view.frameLoader) { go(); return; }
          if (++polls < 30) later(win, poll, 100);
        };
        later(win, poll, 100);
      } else {
        start();
      }
      later(win, () => {
        if (!view.isConnected || views[kind] !== view) return;
        const u = view.currentURI ? view.currentURI.asciiSpec : "";
        if (!u || u === "about:blank") {
          log("экран " + kind + " не загрузился — дальше вкладкой");
          markBroken(kind, address);
        }
      }, 5000);
      return view;
    }

    function open(key, extra) {
      if (lockedNow || !key) return;
      const kind = kindOf(key);
      const address = addressFor(key, extra);
      if (broken.has(kind)) { openAsTab(address); return; }
      let view = views[kind];
      if (!view) {
        try {
          view = createView(kind, address);
        } catch (e) {
          log("экран " + kind + " не встроен (" + errText(e) + ") — вкладкой");
          markBroken(kind, address);
          return;
        }
      } else {
        const cur = view.currentURI ? view.currentURI.asciiSpec : "";
        let reload = false;
        if (kind === "ext") reload = cur !== address;
        else if (kind === "chat" || kind === "ai") reload = noFragment(cur) !== noFragment(address);
        else if (kind === "reg") reload = !cur.startsWith(address);
        else reload = !!extra && cur !== address;
        if (reload) load(view, address, true);
      }
      for (const k of Object.keys(views)) {
        if (k === kind) views[k].setAttribute("korvel-active", "true");
        else views[k].removeAttribute("korvel-active");
      }
      openKey = key;
      signal();
      later(win, () => { if (views[kind] && openKey === key) views[kind].focus(); });
    }
    function close() {
      if (!openKey) return;
      openKey = "";
      signal();
      guard(() => gBrowser.selectedBrowser.focus());
    }

    // Address changes inside a view.
    function addressChanged(kind, view, addr) {
      if (!allowedIn(kind, addr)) {
        log("экран " + kind + " — чужой адрес, открываю вкладкой");
        const tab = gBrowser.addTab(addr, { triggeringPrincipal: systemPrincipal() });
        selectOwn(tab);
        load(view, ownPage(kind), true);
        return;
      }
      if (kind === "prefs" && isSettingsAddr(addr)) {
        if (win._korvelPrefsInject) win._korvelPrefsInject(view, 50);
        return;
      }
      if ((kind === "chat" || kind === "ai") && fragmentOf(addr) === "close-screen") { close(); return; }
      if (kind !== "ext" || !isDevicesAddr(addr)) return;
      const req = requestOf(addr);
      if (req === "close-screen") { close(); return; }
      if (req === "logins-manager") { open("passwords"); return; }
      if (req && (req.startsWith("sites-data=") || req.startsWith("app-data="))) return;
      if (req && pageAsk(win, view, req, (u, r) => load(view, u, r), open)) return;
      const section = sectionOf(addr);
      if (openKey && kindOf(openKey) === "ext" && section && section !== openKey) {
        openKey = section;
        signal();
      }
    }

    // Tabs never show a screen's page: they hand it over and go back.
    function keyOfTab(u) {
      if (isDevicesAddr(u)) {
        if (broken.has("ext")) return requestOf(u) === "logins-manager" ? { key: "passwords", keep: true } : null;
        if (requestOf(u) === "logins-manager") return { key: "passwords" };
        const frag = fragmentOf(u).replace(/\/close-screen$/, "");
        return { key: sectionOf(u), extra: frag || undefined };
      }
      const bare = noFragment(u).split("?")[0];
      const screenView = /[?&]view=screen/.test(u);
      if (bare === COMM_URL && !screenView && !broken.has("chat")) return { key: "communicator" };
      if (u.startsWith(REGISTRAR_URL) && !broken.has("reg")) return { key: "registrar" };
      if (bare === AI_URL && !screenView && !broken.has("ai")) return { key: "ai" };
      if (bare === TERM_URL && !screenView && !broken.has("ext")) return { key: "term", extra: "term" };
      if (isSettingsAddr(u) && !broken.has("prefs")) return { key: "settings", extra: u.replace(/^about:(preferences|settings)/, "") };
      if (isLoginsAddr(u) && !broken.has("logins")) return { key: "passwords", extra: u };
      return null;
    }
    // A tab's page is handed over once. The navigation that brought it and the passes over
    // all tabs (at start, after a restore) both see it; acting twice removed the tab where
    // going back was due, and a pass before the navigation's own turn took its opening away.
    const arriving = new WeakSet();
    const dropping = new WeakSet();
    function dropTab(tab, byNavigation) {
      if (dropping.has(tab)) return;
      dropping.add(tab);
      later(win, () => {
        if (!tab.isConnected) return;
        const b = tab.linkedBrowser;
        if (byNavigation && b && b.canGoBack) { b.goBack(); return; }
        if (gBrowser.tabs.length <= 1) {
          const fresh = gBrowser.addTab(START_URL, { triggeringPrincipal: systemPrincipal() });
          selectOwn(fresh);
        }
        ownSwitches++;
        gBrowser.removeTab(tab, { animate: false });
        later(win, () => { ownSwitches--; });
      });
    }
    function handTab(tab, showing, byNavigation) {
      if (dropping.has(tab)) return;
      const m = keyOfTab(tabAddress(tab));
      if (!m || !m.key || lockedNow) return;
      if (showing) open(m.key, m.extra);
      if (m.keep) return;
      dropTab(tab, byNavigation);
    }
    function passTabs() {
      for (const tab of Array.from(gBrowser.tabs)) {
        if (!arriving.has(tab)) guard(() => handTab(tab, false, false));
      }
    }
    gBrowser.addTabsProgressListener({
      onLocationChange(b, progress, request, location) {
        if (!progress.isTopLevel) return;
        const tab = gBrowser.getTabForBrowser(b);
        if (!tab) return;
        const restoring = tab.hasAttribute("pending");
        dropping.delete(tab);
        arriving.add(tab);
        later(win, () => {
          arriving.delete(tab);
          handTab(tab, !restoring, true);
        });
      },
    });
    win.addEventListener("SSWindowRestored", () => guard(passTabs));
    later(win, passTabs);
    later(win, passTabs, 3000);

    // The engine's own settings command opens the settings screen.
    guard(() => {
      const orig = win.openPreferences;
      if (typeof orig !== "function") return;
      win.openPreferences = function (pane, params) {
        if (lockedNow) return undefined;
        if (broken.has("prefs")) return orig.apply(this, arguments);
        let name = pane ? String(pane).replace(/^pane/, "") : "";
        if (name) name = name[0].toLowerCase() + name.slice(1);
        const query = [];
        for (const [k, v] of Object.entries((params && params.urlParams) || {})) {
          if (v !== undefined && v !== null && v !== "") query.push(encodeURIComponent(k) + "=" + encodeURIComponent(v));
        }
        const extra = (query.length ? "?" + query.join("&") : "") + (name ? "#" + name : "");
        open("settings", extra || undefined);
        return undefined;
      };
    });

    // Closing by the user.
    const strip = doc.getElementById("tabbrowser-tabs");
    if (strip) {
      strip.addEventListener("mousedown", (ev) => {
        if (!openKey || (ev.button !== 0 && ev.button !== 1)) return;
        const t = ev.target;
        if (t.closest && (t.closest("tab") || t.closest("#tabs-newtab-button"))) close();
      }, true);
    }
    const newTabBtn = doc.getElementById("new-tab-button");
    if (newTabBtn) newTabBtn.addEventListener("mousedown", () => { if (openKey) close(); }, true);
    gBrowser.tabContainer.addEventListener("TabSelect", () => { if (openKey && ownSwitches === 0) close(); });
    win.addEventListener("keydown", (ev) => {
      if (ev.key !== "Escape" || !openKey || ev.defaultPrevented) return;
      const kind = kindOf(openKey);
      const t = ev.target;
      if (t && t.closest && t.closest("#korvel-sections")) { close(); return; }
      if (kind === "prefs") {
        const view = views.prefs;
        const sdoc = view && view.contentDocument;
        if (!sdoc || !t || t.ownerDocument !== sdoc && t !== view) return;
        const dialogOpen = sdoc.querySelector("dialog[open], .dialogOverlay[topmost='true']") ||
          (view.contentWindow && view.contentWindow.gSubDialog && view.contentWindow.gSubDialog._topDialog);
        if (!dialogOpen) close();
      } else if (kind === "logins") {
        later(win, () => { if (!ev.defaultPrevented) close(); });
      }
    }, true);

    return api;
  }

  // ---- lock and stealth ----
  const STEALTH_PREFS = [
    ["browser.urlbar.suggest.history", false], ["browser.urlbar.suggest.bookmark", false],
    ["browser.urlbar.suggest.openpage", false], ["browser.urlbar.suggest.topsites", false],
    ["browser.urlbar.suggest.recentsearches", false], ["browser.urlbar.suggest.searches", false],
    ["browser.search.suggest.enabled", false], ["places.history.enabled", false],
    ["browser.formfill.enable", false], ["browser.toolbars.bookmarks.visibility", "never"],
    ["browser.startup.homepage", "about:blank"],
  ];
  function setPrefValue(name, value) {
    const P = Services.prefs;
    if (typeof value === "boolean") P.setBoolPref(name, value);
    else if (typeof value === "number") P.setIntPref(name, value);
    else P.setStringPref(name, String(value));
  }
  function userValue(name) {
    const P = Services.prefs;
    if (!P.prefHasUserValue(name)) return null;
    switch (P.getPrefType(name)) {
      case P.PREF_BOOL: return P.getBoolPref(name) ? "true" : "false";
      case P.PREF_INT: return String(P.getIntPref(name));
      default: return P.getStringPref(name);
    }
  }
  function stealthPrefs(on) {
    const P = Services.prefs;
    for (const [name, value] of STEALTH_PREFS) {
      const marker = "korvel.stealth.saved." + name;
      try {
        if (on) {
          if (!P.prefHasUserValue(marker)) {
            const v = userValue(name);
            P.setStringPref(marker, v === null ? "default" : "v:" + v);
          }
          setPrefValue(name, value);
        } else if (P.prefHasUserValue(marker)) {
          const saved = P.getStringPref(marker);
          if (saved === "default") P.clearUserPref(name);
          else {
            const v = saved.slice(2);
            if (typeof value === "boolean") P.setBoolPref(name, v === "true");
            else setPrefValue(name, v);
          }
          P.clearUserPref(marker);
        }
      } catch (e) {
        log("режим невидимки — настройка " + name + ": " + e);
      }
    }
  }
  function applyStealth() {
    stealthPrefs(stealthNow);
    try { applyNewTab(); } catch (e) { log("режим невидимки — новая вкладка: " + e); }
    for (const w of browserWindows()) {
      guard(() => {
        if (stealthNow) {
          w.document.documentElement.setAttribute("korvel-stealth", "true");
          if (w._korvelScreen) w._korvelScreen.close();
        } else {
          w.document.documentElement.removeAttribute("korvel-stealth");
        }
      });
    }
  }
  function applyLock() {
    for (const w of browserWindows()) {
      guard(() => {
        const gb = w.gBrowser;
        const root = w.document.documentElement;
        let login = null;
        if (lockedNow) {
          for (const tab of gb.tabs) {
            if (tab.linkedBrowser && tab.linkedBrowser.currentURI && tab.linkedBrowser.currentURI.asciiSpec === LOCK_URL) {
              login = tab; break;
            }
          }
        }
        for (const tab of gb.tabs) {
          if (tab === login) tab.setAttribute("korvel-lock-tab", "true");
          else tab.removeAttribute("korvel-lock-tab");
        }
        if (lockedNow) root.setAttribute("korvel-locked", "true"); else root.removeAttribute("korvel-locked");
        if (login) root.setAttribute("korvel-lock-here", "true"); else root.removeAttribute("korvel-lock-here");
        if (login && gb.selectedTab !== login) gb.selectedTab = login;
        if (lockedNow && w._korvelScreen) w._korvelScreen.close();
      });
    }
  }
  async function readLock() {
    if (!lockPath) return;
    const s = await readJson(lockPath);
    if (!s || typeof s !== "object") return;
    const locked = s.locked === true;
    if (locked !== lockedNow) log("браузер " + (locked ? "заблокирован" : "разблокирован"));
    lockedNow = locked;
    applyLock();
    const stealth = s.stealth === true;
    if (stealth !== stealthNow) {
      log("режим невидимки " + (stealth ? "включён" : "снят"));
      stealthNow = stealth;
      applyStealth();
    }
  }
  function lockGuard(win) {
    if (!lockPath) {
      try { lockPath = dataFile("link_lock.json"); } catch (e) { log("блокировка — нет пути к данным: " + e); }
    }
    const gb = win.gBrowser;
    const soon = () => later(win, applyLock);
    for (const ev of ["TabSelect", "TabOpen", "TabClose"]) gb.tabContainer.addEventListener(ev, soon);
    gb.addTabsProgressListener({ onLocationChange(b, p) { if (p.isTopLevel) soon(); } });
    win.addEventListener("drop", (ev) => { if (lockedNow) { ev.preventDefault(); ev.stopPropagation(); } }, true);
    win.addEventListener("dragover", (ev) => { if (lockedNow) { ev.stopPropagation(); } }, true);
    win.addEventListener("keydown", (ev) => {
      if (lockedNow && ev.altKey && ev.key === "Home") { ev.preventDefault(); ev.stopPropagation(); }
    }, true);
    if (stealthNow) win.document.documentElement.setAttribute("korvel-stealth", "true");
    const tick = () => { readLock().catch(report); };
    tick();
    win.setInterval(tick, 1000);
  }

  // ---- tray link ----
  const TRAY_SECTIONS = ["communicator", "updates", "gateways"];
  function baseWindow(win) {
    return win.docShell.treeOwner.QueryInterface(Components.interfaces.nsIInterfaceRequestor)
      .getInterface(Components.interfaces.nsIBaseWindow);
  }
  function trayLink(win) {
    const st = { alive: false, seen: null, hidden: false };
    win._korvelTray = st;
    const writeState = () => {
      try {
        IO().writeJSON(dataFile("link_window.json"), { hidden: st.hidden, ts: Date.now() }).catch(() => {});
      } catch (e) {}
    };
    const setVisible = (visible) => {
      try { baseWindow(win).visibility = visible; } catch (e) { return; }
      st.hidden = !visible;
      if (visible) {
        guard(() => { if (win.windowState === win.STATE_MINIMIZED) win.restore(); });
        guard(() => win.focus());
      }
      writeState();
    };
    const trayWindow = () => {
      const all = browserWindows();
      return all.find((w) => w._korvelTray && w._korvelTray.hidden) || Services.wm.getMostRecentWindow("navigator:browser");
    };
    const num = (v) => typeof v === "number" ? v : 0;
    writeState();
    const tick = async () => {
      let t;
      try { t = await readJson(dataFile("link_tray.json")); } catch (e) { t = undefined; }
      if (!t || typeof t !== "object") {
        st.alive = false;
        if (st.hidden) setVisible(true);
        return;
      }
      const now = Date.now();
      st.alive = typeof t.ts === "number" && now - t.ts < 10000;
      const open = (t.open && typeof t.open === "object") ? t.open : {};
      const cur = { show: num(t.show), hide: num(t.hide), quit: num(t.quit), open: num(open.n) };
      const first = st.seen === null;
      const prev = first ? cur : st.seen;
      st.seen = cur;
      if (cur.quit !== prev.quit) {
        Services.startup.quit(Components.interfaces.nsIAppStartup.eAttemptQuit);
        return;
      }
      const mine = trayWindow() === win;
      if (cur.hide !== prev.hide && st.alive && !st.hidden) setVisible(false);
      if (cur.show !== prev.show && mine) setVisible(true);
      const fresh = first && typeof open.at === "number" && now - open.at < 60000;
      if ((cur.open !== prev.open || fresh) && TRAY_SECTIONS.includes(open.key) && mine) {
        setVisible(true);
        if (win._korvelScreen) win._korvelScreen.open(open.key);
      }
      if (!st.alive && st.hidden) setVisible(true);
    };
    const run = () => { tick().catch(report); };
    run();
    win.setInterval(run, 1000);
    win.addEventListener("sizemodechange", () => {
      if (win.windowState === win.STATE_MINIMIZED && st.alive && !st.hidden) setVisible(false);
    });
  }

  // ---- this device's tab set ----
  let tabsCache = { at: 0, set: null };
  async function tabsCloudSet() {
    if (Date.now() - tabsCache.at < 1000) return tabsCache.set;
    const f = await readJson(dataFile("link_tabs_local.json"));
    const set = f && typeof f === "object" && f.set && typeof f.set === "object" ? f.set : null;
    tabsCache = { at: Date.now(), set };
    return set;
  }
  async function pictureData(hash, type) {
    if (typeof hash !== "string" || !/^[0-9a-f]{64}$/.test(hash)) return null;
    let bytes;
    try { bytes = await IO().read(PU().join(dataDir(), "tabs_blobs", hash)); } catch (e) { return null; }
    let bin = "";
    for (let i = 0; i < bytes.length; i += 32768) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    }
    return "data:" + type + ";base64," + liveGlobal().btoa(bin);
  }

  // ---- new tab ----
  let newTabWatched = false;
  function aboutNewTab() {
    return ChromeUtils.importESModule("resource:///modules/AboutNewTab.sys.mjs").AboutNewTab;
  }
  function applyNewTab() {
    const ant = aboutNewTab();
    if (stealthNow) { ant.newTabURL = "about:blank"; return; }
    if (!Services.prefs.getBoolPref("browser.newtabpage.enabled", true)) ant.resetNewTabURL();
    else if (ant.newTabURL !== START_URL) ant.newTabURL = START_URL;
  }
  function watchNewTab() {
    try {
      applyNewTab();
      if (!newTabWatched) {
        newTabWatched = true;
        Services.prefs.addObserver("browser.newtabpage.enabled", () => {
          try { applyNewTab(); } catch (e) { log("новая вкладка: " + e); }
        });
      }
    } catch (e) { log("новая вкладка: " + e); }
  }

  // ---- default bookmarks ----
  let bookmarksRunning = false;
  function hostOf(url) {
    const m = /^[a-z][a-z0-9+.-]*:\/\/(.*)$/i.exec(String(url || ""));
    if (!m) return "";
    let rest = m[1];
    const cut = rest.search(/[/?#]/);
    if (cut >= 0) rest = rest.slice(0, cut);
    const at = rest.lastIndexOf("@");
    if (at >= 0) rest = rest.slice(at + 1);
    const colon = rest.indexOf(":");
    if (colon >= 0) rest = rest.slice(0, colon);
    return rest.toLowerCase().replace(/\.$/, "");
  }
  const isMakerHost = (h) => MAKER_DOMAINS.some((d) => h === d || h.endsWith("." + d));
  function whenPlacesReady() {
    let startup = null;
    for (const u of ["moz-src:///browser/components/places/PlacesBrowserStartup.sys.mjs",
      "resource:///modules/PlacesBrowserStartup.sys.mjs"]) {
      try { startup = ChromeUtils.importESModule(u).PlacesBrowserStartup; break; } catch (e) {}
    }
    const complete = startup && (startup._placesBrowserInitComplete || startup.isInitComplete);
    if (complete) return Promise.resolve(N("готов"));
    return new Promise((resolve) => {
      let done = false;
      const obs = () => finish(N("уведомление"));
      const finish = (how) => {
        if (done) return;
        done = true;
        try { Services.obs.removeObserver(obs, "places-browser-init-complete"); } catch (e) {}
        resolve(how);
      };
      Services.obs.addObserver(obs, "places-browser-init-complete");
      const t = Components.classes["@mozilla.org/timer;1"].createInstance(Components.interfaces.nsITimer);
      t.initWithCallback(() => finish(N("уведомление")), 30000, Components.interfaces.nsITimer.TYPE_ONE_SHOT);
    });
  }
  async function defaultBookmarks() {
    if (bookmarksRunning || Services.prefs.getIntPref("korvel.bookmarks.defaults", 0) >= 2) return;
    bookmarksRunning = true;
    try {
      const old = Services.prefs.getIntPref("korvel.bookmarks.defaults", 0);
      const how = await whenPlacesReady();
      const { PlacesUtils } = ChromeUtils.importESModule("resource://gre/modules/PlacesUtils.sys.mjs");
      const B = PlacesUtils.bookmarks;
      const roots = new Set([B.rootGuid, B.toolbarGuid, B.menuGuid, B.unfiledGuid, B.mobileGuid, B.tagsGuid]);
      const tree = await PlacesUtils.promiseBookmarksTree(B.rootGuid);
      const doomed = [];
      // Returns whether the node itself is removed.
      const walk = (node, parentGuid) => {
        if (node.guid === B.tagsGuid) return false;
        if (node.type === PlacesUtils.TYPE_X_MOZ_PLACE_CONTAINER) {
          let removed = 0;
          let kept = 0;
          for (const child of node.children || []) {
            if (child.type === PlacesUtils.TYPE_X_MOZ_PLACE_SEPARATOR) continue;
            if (walk(child, node.guid)) removed++; else kept++;
          }
          if (removed > 0 && kept === 0 && !roots.has(node.guid)) { doomed.push(node); return true; }
          return false;
        }
        if (node.type === PlacesUtils.TYPE_X_MOZ_PLACE) {
          const uri = String(node.uri || "");
          const smart = uri.startsWith("place:") && (parentGuid === B.toolbarGuid || parentGuid === B.menuGuid);
          if (isMakerHost(hostOf(uri)) || smart) { doomed.push(node); return true; }
        }
        return false;
      };
      walk(tree, null);
      // A removed folder takes its children with it.
      const gone = new Set();
      let removedCount = 0;
      const folderOf = new Map();
      const index = (node, parent) => {
        folderOf.set(node.guid, parent);
        for (const c of node.children || []) index(c, node.guid);
      };
      index(tree, null);
      const doomedSet = new Set(doomed.map((n) => n.guid));
      const coveredByParent = (guid) => {
        for (let p = folderOf.get(guid); p; p = folderOf.get(p)) if (doomedSet.has(p)) return true;
        return false;
      };
      for (const node of doomed) {
        if (gone.has(node.guid) || coveredByParent(node.guid)) { removedCount++; continue; }
        try { await B.remove(node.guid); gone.add(node.guid); removedCount++; } catch (e) {
          log("закладка " + node.id + " не удалена: " + e);
        }
      }
      let added = 0;
      if (old === 0) {
        for (const [title, url] of [["Korvel", SITE_URL], ["Korvel Veko", BROWSER_PAGE_URL]]) {
          let exists = false;
          await B.fetch({ url }, () => { exists = true; });
          if (!exists) { await B.insert({ parentGuid: B.menuGuid, title, url }); added++; }
        }
      }
      Services.prefs.setIntPref("korvel.bookmarks.defaults", 2);
      log("закладки по умолчанию (places: " + T(how) + ") — убрано Mozilla: " + removedCount +
        ", добавлено Korvel: " + added);
    } catch (e) {
      log("закладки по умолчанию: " + e);
    } finally {
      bookmarksRunning = false;
    }
  }

  // ---- toolbar ----
  function customizableUI() {
    return ChromeUtils.importESModule("moz-src:///browser/components/customizableui/CustomizableUI.sys.mjs").CustomizableUI;
  }
  const ROUTE_BUTTON = "messenger_korvel-browser-action";
  function placeRouteButton(win) {
    const CUI = customizableUI();
    let waits = 0;
    const noOverflow = () => {
      const el = win.document.getElementById(ROUTE_BUTTON);
      if (!el) { if (++waits < 60) later(win, noOverflow, 1000); return; }
      el.setAttribute("overflows", "false");
      if (el.getAttribute("overflowedItem") === "true" || el.closest("#widget-overflow-list")) {
        guard(() => { const nav = win.document.getElementById("nav-bar"); nav.overflowable && nav.overflowable._moveItemsBackToTheirOrigin(true); });
      }
    };
    noOverflow();
    let tries = 0;
    const place = () => {
      const where = CUI.getPlacementOfWidget(ROUTE_BUTTON);
      if (!where) {
        const w = CUI.getWidget(ROUTE_BUTTON);
        if (!w || w.provider !== CUI.PROVIDER_API) {
          if (++tries < 60) later(win, place, 1000);
          else log("значок «выход в интернет» — кнопка расширения так и не появилась");
          return;
        }
        const url = CUI.getPlacementOfWidget("urlbar-container");
        CUI.addWidgetToArea(ROUTE_BUTTON, CUI.AREA_NAVBAR, url ? url.position : undefined);
        log("значок «выход в интернет» — возвращён в панель");
        return;
      }
      const url = CUI.getPlacementOfWidget("urlbar-container");
      if (!url || (where.area === url.area && where.position === url.position - 1)) return;
      const pos = (where.area === url.area && where.position < url.position) ? url.position - 1 : url.position;
      CUI.moveWidgetWithinArea ? (where.area === url.area ? CUI.moveWidgetWithinArea(ROUTE_BUTTON, pos)
        : CUI.addWidgetToArea(ROUTE_BUTTON, url.area, pos)) : CUI.addWidgetToArea(ROUTE_BUTTON, url.area, pos);
      log("значок «выход в интернет» — перед адресной строкой");
    };
    place();
  }
  let widgetsMade = false;
  const windowOf = (ev) => (ev && ev.view) || (ev && ev.target && ev.target.ownerGlobal) ||
    (ev && ev.target && ev.target.ownerDocument && ev.target.ownerDocument.defaultView);
  function placeNavTools(win) {
    try {
      const CUI = customizableUI();
      if (!widgetsMade) {
        widgetsMade = true;
        for (const [id, label, tip, run] of [
          ["korvel-save-button", T("Сохранить страницу в Облако"), T("Сохранить страницу в Облако (Ctrl+S)"),
            (ev) => { const w = windowOf(ev); savePageToTarni(w, ev.target); }],
          ["korvel-translate-button", T("Перевести страницу"), T("Перевести страницу"),
            (ev) => { const w = windowOf(ev); openTranslations(w, ev); }],
        ]) {
          const w = CUI.getWidget(id);
          if (w && w.provider === CUI.PROVIDER_API) continue;
          CUI.createWidget({ id, type: "button", defaultArea: CUI.AREA_NAVBAR, label, tooltiptext: tip,
            onCommand: (ev) => { try { run(ev); } catch (e) { report(e); } } });
        }
      }
      const ids = ["korvel-save-button", "korvel-translate-button", "find-button", "zoom-controls"];
      for (let i = 0; i < ids.length; i++) {
        const items = CUI.getWidgetIdsInArea(CUI.AREA_NAVBAR);
        const at = items.indexOf("urlbar-container");
        if (at < 0) return;
        if (items[at + 1 + i] === ids[i]) continue;
        const where = CUI.getPlacementOfWidget(ids[i]);
        if (where && where.area === CUI.AREA_NAVBAR) {
          const target = where.position < at ? at + i : at + 1 + i;
          CUI.moveWidgetWithinArea(ids[i], target);
        } else {
          CUI.addWidgetToArea(ids[i], CUI.AREA_NAVBAR, at + 1 + i);
        }
      }
    } catch (e) {
      log("кнопки справа от адресной строки: " + e);
    }
  }
  function hint(win, anchor, text) {
    try {
      const doc = win.document;
      let panel = doc.getElementById("korvel-hint");
      if (!panel) {
        panel = xul(doc, "panel", { id: "korvel-hint", type: "arrow", role: "alert", noautofocus: "true", flip: "slide" });
        const t = doc.createXULElement("description");
        t.className = "ah-text";
        panel.appendChild(t);
        (doc.getElementById("mainPopupSet") || doc.documentElement).appendChild(panel);
      }
      panel.querySelector(".ah-text").textContent = text;
      if (panel.state === "open" || panel.state === "showing") panel.hidePopup();
      panel.openPopup(anchor && anchor.isConnected ? anchor : null, "bottomcenter topright");
      if (win._korvelHintTimer) win.clearTimeout(win._korvelHintTimer);
      win._korvelHintTimer = later(win, () => panel.hidePopup(), 4000);
    } catch (e) {
      log("подсказка «" + text + "»: " + e);
    }
  }
  function savePageToTarni(win, anchor) {
    const policy = WEP().getByID(EXT_ID);
    const ext = policy && policy.extension;
    const commands = ext && ext.shortcuts;
    if (commands && typeof commands.onCommand === "function") {
      log("«Сохранить» — shortcuts.onCommand");
      commands.onCommand("save-page-tarni");
      return;
    }
    const set = win.document.getElementById("ext-keyset-id-messenger_korvel");
    const key = set && set.querySelector("key");
    if (key) {
      log("«Сохранить» — клавиша расширения");
      key.doCommand ? key.doCommand() : key.dispatchEvent(new win.Event("command"));
      return;
    }
    log("«Сохранить страницу в Облако» — команда расширения не найдена");
    hint(win, anchor || win.document.getElementById("korvel-save-button"),
      T("Служебное расширение ещё не загрузилось — попробуйте через несколько секунд"));
  }
  function openTranslations(win, ev) {
    const doc = win.document;
    const anchor = (ev && ev.target && ev.target.isConnected) ? ev.target : doc.getElementById("korvel-translate-button");
    let TP = null;
    try { TP = ChromeUtils.importESModule("resource://gre/actors/TranslationsParent.sys.mjs").TranslationsParent; } catch (e) {
      TP = win.TranslationsParent || null;
    }
    if (TP) {
      if (!Services.prefs.getBoolPref("browser.translations.enable", true)) { hint(win, anchor, T("Перевод страниц выключен")); return; }
      // Only sites are translated: the engine would also take the extension's own pages.
      const restricted = TP.isFullPageTranslationsRestrictedForPage || TP.isRestrictedPage;
      const site = /^https?$/.test(win.gBrowser.currentURI.scheme);
      if (!site || (typeof restricted === "function" && restricted.call(TP, win.gBrowser))) {
        hint(win, anchor, T("Эту страницу перевести нельзя — переводятся сайты")); return;
      }
      if (typeof TP.getIsTranslationsEngineSupported === "function" && !TP.getIsTranslationsEngineSupported()) {
        hint(win, anchor, T("Перевод на этом компьютере не поддерживается (нужен WebAssembly SIMD)")); return;
      }
      if (typeof TP.getTranslationsActor === "function") {
        try { TP.getTranslationsActor(win.gBrowser.selectedBrowser); } catch (e) {
          hint(win, anchor, T("Страница ещё загружается — попробуйте ещё раз")); return;
        }
      }
    }
    const panel = win.FullPageTranslationsPanel;
    if (panel && typeof panel.open === "function") {
      const own = doc.getElementById("translations-button");
      let event = ev;
      let which = "меню";
      if (own) {
        own.setAttribute("korvel-show", "true");
        which = "translations-button";
        const popup = doc.getElementById("full-page-translations-panel");
        if (popup) popup.addEventListener("popuphidden", () => own.removeAttribute("korvel-show"), { once: true });
        event = new win.MouseEvent("click", { button: 0, bubbles: false });
        Object.defineProperty(event, "target", { value: own });
      }
      log("перевод — FullPageTranslationsPanel.open (якорь: " + which + ")");
      guard(() => panel.open(event));
      later(win, () => {
        const popup = doc.getElementById("full-page-translations-panel");
        if (!popup || popup.state !== "open") {
          if (own) own.removeAttribute("korvel-show");
          hint(win, anchor, T("Перевод не открылся — нет связи с сервером языковых моделей. Подробности — в журнале"));
        }
      }, 5000);
      return;
    }
    const cmd = doc.getElementById("cmd_translate");
    if (cmd) cmd.doCommand();
  }
  function devicesAddress(win) {
    const bar = win.gURLBar;
    if (!bar || bar._korvelDevices) return;
    bar._korvelDevices = true;
    const mine = () => /^my_devices\/?$/i.test(String(bar.value || "").trim());
    const take = () => {
      guard(() => bar.view.close());
      guard(() => bar.handleRevert());
      if (win._korvelScreen) win._korvelScreen.open("storage");
    };
    for (const name of ["handleNavigation", "handleCommand"]) {
      const orig = bar[name];
      if (typeof orig !== "function") continue;
      bar[name] = function () {
        if (mine()) { take(); return undefined; }
        return orig.apply(this, arguments);
      };
    }
  }
  function isDhtSite(win) {
    try {
      const uri = win.gBrowser.selectedBrowser.currentURI;
      return uri.scheme === "http" && /\.dht\.?$/i.test(uri.host);
    } catch (e) { return false; }
  }
  function dhtIdentity(win) {
    const doc = win.document;
    const container = doc.getElementById("trust-icon-container");
    const box = doc.getElementById("identity-box");
    if (!container && !box) { log("значок .dht — нет ни trust-icon-container, ни identity-box"); return; }
    const text = T("Достоверно");
    const tip = T("Сайт сети DHT: соединение зашифровано связью между устройствами и проверено ключом сервера Korvel");
    if (container && !doc.getElementById("korvel-dht-label")) {
      const label = doc.createXULElement("label");
      label.id = "korvel-dht-label";
      label.setAttribute("value", text);
      label.setAttribute("crop", "center");
      const trust = doc.getElementById("trust-label");
      if (trust && trust.parentNode === container) trust.after(label); else container.appendChild(label);
    }
    let busy = false;
    const apply = () => {
      if (busy) return;
      busy = true;
      try {
        const dht = isDhtSite(win);
        for (const el of [container, box]) {
          if (!el) continue;
          if (dht) { el.setAttribute("korvel-dht", "true"); el.setAttribute("tooltiptext", tip); }
          else el.removeAttribute("korvel-dht");
        }
        const old = doc.getElementById("identity-icon-label");
        if (dht && !container && old) { old.setAttribute("value", text); old.hidden = false; old.collapsed = false; }
      } finally {
        busy = false;
      }
    };
    const soon = () => later(win, apply);
    win.gBrowser.addTabsProgressListener({ onLocationChange(b, p) { if (p.isTopLevel) soon(); } });
    win.gBrowser.tabContainer.addEventListener("TabSelect", soon);
    const mo = new win.MutationObserver(() => { if (!busy) soon(); });
    if (container) mo.observe(container, { attributes: true, attributeFilter: ["class", "tooltiptext"] });
    if (box) mo.observe(box, { attributes: true, attributeFilter: ["class"] });
    apply();
    log("значок .dht — " + (container ? "trust panel" : "identity-box"));
  }
  function trustPanelHost(win) {
    const doc = win.document;
    const popup = doc.getElementById("trustpanel-popup");
    if (!popup) return;
    const fix = () => {
      const host = doc.getElementById("trustpanel-popup-host");
      if (!host) return;
      const u = win.gBrowser.selectedBrowser.currentURI ? win.gBrowser.selectedBrowser.currentURI.asciiSpec : "";
      if (!u.startsWith(EXT_BASE)) return;
      for (const a of ["value", "tooltiptext"]) if (host.getAttribute(a) !== "Korvel Veko") host.setAttribute(a, "Korvel Veko");
      if (host.textContent && host.textContent !== "Korvel Veko" && host.localName !== "label") host.textContent = "Korvel Veko";
    };
    let mo = null;
    popup.addEventListener("popupshowing", () => {
      const host = doc.getElementById("trustpanel-popup-host");
      if (host && !mo) {
        mo = new win.MutationObserver(fix);
        mo.observe(host, { attributes: true, attributeFilter: ["value", "tooltiptext"], childList: true, characterData: true, subtree: true });
      }
      fix();
    });
  }
  function tabsCloud(win) {
    const gb = win.gBrowser;
    const type = (win.PrivateBrowsingUtils && win.PrivateBrowsingUtils.isWindowPrivate(win)) ? "private" : "normal";
    const addr = (tab) => tabAddressOf(win, tab, false);
    const recordOf = async (tab) => {
      const set = await tabsCloudSet();
      const u = addr(tab);
      if (!set || !u || u.startsWith(EXT_BASE) || !Array.isArray(set.tabs)) return null;
      const same = set.tabs.filter((r) => r && r.url === u && (r.type || "normal") === type);
      if (!same.length) return null;
      let before = 0;
      for (const t of gb.tabs) { if (t === tab) break; if (addr(t) === u) before++; }
      return same[before] || same[same.length - 1];
    };
    const unloaded = (tab) => tab.hasAttribute("pending") || !tab.linkedPanel || tab.linkedBrowser.isRemoteBrowser === false && !tab.linkedBrowser.currentURI;
    const iconFor = async (tab) => {
      if (!tab.isConnected || !tab.hasAttribute("pending") || gb.getIcon(tab)) return true;
      const rec = await recordOf(tab);
      if (!rec) return true;
      const icons = Array.isArray(rec.favicons) ? rec.favicons.filter((i) => i && typeof i.hash === "string") : [];
      if (!icons.length) return false;
      icons.sort((a, b) => (a.size || 0) - (b.size || 0));
      const want = 16 * (win.devicePixelRatio || 1);
      const pick = icons.find((i) => (i.size || 0) >= want) || icons[icons.length - 1];
      const data = await pictureData(pick.hash, "image/png");
      if (!data) return false;
      if (tab.isConnected && tab.hasAttribute("pending") && !gb.getIcon(tab)) gb.setIcon(tab, data);
      return true;
    };
    const delays = [0, 1500, 4000, 10000, 30000];
    const tryTab = (tab, step = 0) => {
      iconFor(tab).then((done) => {
        if (!done && step + 1 < delays.length) later(win, () => tryTab(tab, step + 1), delays[step + 1]);
      }).catch(report);
    };
    void unloaded;
    for (const tab of gb.tabs) tryTab(tab);
    win.addEventListener("SSWindowRestored", () => { for (const tab of gb.tabs) tryTab(tab); });
    gb.tabContainer.addEventListener("TabOpen", (ev) => tryTab(ev.target));

    // Snapshot buttons in the list of all tabs.
    const doc = win.document;
    const decorate = async (row) => {
      if (!row || row._korvelSnap || !row.tab) return;
      row._korvelSnap = true;
      const rec = await recordOf(row.tab);
      if (!rec || !rec.snapshot || !rec.snapshot.hash) return;
      const btn = doc.createXULElement("toolbarbutton");
      btn.className = "all-tabs-secondary-button subviewbutton korvel-snapshot-button";
      btn.setAttribute("image", SNAPSHOT_ICON);
      btn.setAttribute("tooltiptext", T("Снимок: что было на вкладке, когда вы от неё ушли"));
      btn.addEventListener("command", (ev) => {
        ev.stopPropagation();
        if (lockedNow) return;
        const frag = encodeURIComponent(JSON.stringify({ title: rec.title || "", url: rec.url, snapshot: rec.snapshot }));
        const tab = gb.addTab(SNAPSHOT_URL + "#" + frag, { triggeringPrincipal: systemPrincipal(), relatedToCurrent: true });
        gb.selectedTab = tab;
        guard(() => win.PanelUI.hide());
        guard(() => { const v = doc.getElementById("allTabsMenu-allTabsView"); v && v.closest("panel") && v.closest("panel").hidePopup(); });
      });
      const closeBtn = row.querySelector(".all-tabs-close-button");
      if (closeBtn) row.insertBefore(btn, closeBtn); else row.appendChild(btn);
    };
    doc.addEventListener("ViewShowing", (ev) => {
      const view = ev.target;
      if (!view || !/allTabsMenu/.test(view.id || "")) return;
      const rows = () => view.querySelectorAll(".all-tabs-item");
      for (const r of rows()) decorate(r).catch(report);
      if (!view._korvelSnapObs) {
        view._korvelSnapObs = new win.MutationObserver(() => { for (const r of rows()) decorate(r).catch(report); });
        view._korvelSnapObs.observe(view, { childList: true, subtree: true });
      } else {
        log("список вкладок — " + view.id);
      }
      later(win, () => log("список вкладок — строк: " + rows().length), 500);
    });
  }

  // ---- title bar ----
  const BUTTONS = [
    ["browser", N("Браузер")], ["communicator", N("Коммуникатор")], ["storage", N("Облако")], ["switch", N("Система")],
    ["registrar", N("Регистратор")],
  ];
  const KIND_WORDS = { phone: N("Смартфон"), tablet: N("Планшет"), laptop: N("Ноутбук"), desktop: N("Компьютер"),
    server: N("Сервер"), nas: "NAS" };
  const isMobile = (d) => d && (d.kind === "phone" || d.kind === "tablet");
  function phoneOf(summary) {
    const devs = (summary && Array.isArray(summary.devices)) ? summary.devices.filter((d) => d && !d.me && isMobile(d)) : [];
    return devs.find((d) => d.ok) || devs[0] || null;
  }
  // ---- component cards ----
  const CAT_WORDS = { photo: N("Фото"), image: N("Картинка"), video: N("Видео"), audio: N("Аудио"), doc: N("Документ"),
    archive: N("Архив") };
  const LINK_WORDS = { wired: N("кабель"), wifi: "Wi-Fi", cellular: N("мобильная сеть") };
  const MODE_WORDS = { auto: N("авто"), default: N("устройство по умолчанию"), mirror: N("зеркало на двух узлах") };
  function componentCards(win, btn, getSummary) {
    const doc = win.document;
    const H = "http://www.w3.org/1999/xhtml";
    const panel = xul(doc, "panel", { id: "korvel-card", type: "arrow", noautofocus: "true", noautohide: "true",
      flip: "slide", role: "dialog" });
    const body = doc.createElementNS(H, "div");
    body.className = "ac-body";
    panel.appendChild(body);
    (doc.getElementById("mainPopupSet") || doc.documentElement).appendChild(panel);

    const st = { key: null, mode: null, overCard: false, overBtn: null, open: null, close: null, notify: null,
      lowNotified: new Set(), arrivingAt: 0 };
    const el = (tag, cls, text) => {
      const e = doc.createElementNS(H, tag);
      if (cls) e.className = cls;
      if (text !== undefined && text !== null) e.textContent = String(text);
      return e;
    };
    const add = (parent, ...kids) => { for (const k of kids) if (k) parent.appendChild(k); return parent; };
    const row = (cls, ...kids) => add(el("div", "ac-row" + (cls ? " " + cls : "")), ...kids);
    const col = (...kids) => add(el("div", "ac-col ac-grow"), ...kids);
    const sep = () => el("div", "ac-sep");
    const title = (t) => el("div", "ac-title", t);
    const dotEl = (on) => { const d = el("span", "ac-dot"); if (on) d.setAttribute("on", "true"); return d; };
    const meter = (pct) => { const m = el("div", "ac-meter"); const f = el("div", "ac-meter-fill"); f.style.width = pct + "%"; m.appendChild(f); return m; };
    const link = (text, fn) => {
      const a = el("button", "ac-link", text);
      a.addEventListener("click", (ev) => { ev.stopPropagation(); hide(); try { fn(); } catch (e) { report(e); } });
      return a;
    };
    const clickable = (r, fn) => {
      r.classList.add("ac-click");
      r.addEventListener("click", () => { hide(); try { fn(); } catch (e) { report(e); } });
      return r;
    };
    const screen = () => win._korvelScreen;
    const gb = win.gBrowser;
    const tabUrl = (t) => (t.linkedBrowser && t.linkedBrowser.currentURI) ? t.linkedBrowser.currentURI.asciiSpec : "";

    function renderBrowser() {
      const s = getSummary() || {};
      const tab = gb.selectedTab;
      const u = tabUrl(tab);
      const out = [title(T("Активная вкладка")),
        add(el("div", "ac-hero"), col(el("div", "ac-cut", (tab && tab.label) || T("Новая вкладка")),
          el("div", "ac-dim ac-cut", u.startsWith(EXT_BASE) ? T("стартовая страница") : u)))];
      out.push(title(T`Вкладки этого компьютера · ${gb.tabs.length}`));
      const others = gb.tabs.filter((t) => t !== tab).sort((a, b) => (b.lastAccessed || 0) - (a.lastAccessed || 0)).slice(0, 4);
      if (!others.length) out.push(el("div", "ac-empty", T("других вкладок нет")));
      for (const t of others) {
        out.push(clickable(row("", el("span", "ac-grow ac-cut", t.label), el("span", "ac-dim", agoText(t.lastAccessed))), () => {
          if (screen()) screen().close();
          gb.selectedTab = t;
        }));
      }
      const other = s.browser && s.browser.other;
      if (other && other.url) {
        out.push(sep());
        const p = el("div", "ac-note");
        p.appendChild(doc.createTextNode(T`На устройстве «${other.name || ""}» активна: `));
        p.appendChild(el("b", "", other.title || other.url));
        p.appendChild(doc.createTextNode(", " + agoText(other.active_at) + " "));
        p.appendChild(link(T("Открыть"), () => {
          if (screen()) screen().close();
          gb.selectedTab = gb.addTab(other.url, { triggeringPrincipal: systemPrincipal() });
        }));
        out.push(p);
      }
      out.push(link(T("Вкладки всех устройств →"), () => screen() && screen().open("tabs")));
      return out;
    }
    function renderComm() {
      const s = getSummary() || {};
      const recent = (s.comm && Array.isArray(s.comm.recent)) ? s.comm.recent : [];
      const out = [title(T("Последние разговоры"))];
      if (!recent.length) out.push(el("div", "ac-empty", T("разговоров пока нет")));
      for (const c of recent) {
        const name = c.name || T("Контакт");
        const head = row("", el("b", "ac-cut", name));
        if (c.family) head.appendChild(el("span", "ac-tag", T("Семья")));
        const right = add(el("div", "ac-col"), el("span", "ac-dim", agoText(c.at)));
        if (c.unread > 0) right.appendChild(el("span", "ac-count", countText(c.unread)));
        out.push(clickable(row("", el("span", "ac-ava", name.slice(0, 1).toUpperCase()),
          col(head, el("div", "ac-dim ac-cut", (c.out ? T("Вы: ") : "") + (c.text || ""))), right),
        () => screen() && screen().open("communicator")));
      }
      out.push(link(T("Все чаты →"), () => screen() && screen().open("communicator")));
      return out;
    }
    function renderCloud() {
      const s = getSummary() || {};
      const cloud = s.cloud || {};
      const out = [];
      const rc = cloud.receiving;
      if (rc && typeof rc === "object") {
        const pct = rc.total > 0 ? Math.floor(rc.done * 100 / rc.total) : 0;
        const from = rc.from_name || T("устройства");
        const hero = add(el("div", "ac-hero"), col(el("b", "", receivingText(rc.count || 0) + " · " + pct + " %"),
          el("div", "ac-dim", rc.finished ? T`с «${from}» · принято` : T`с «${from}» · ${humanSize(rc.done)} из ${humanSize(rc.total)}`)));
        const bar = el("div", "ac-bar"); const f = el("div", "ac-bar-fill"); f.style.width = pct + "%"; bar.appendChild(f);
        out.push(hero, bar, sep());
      }
      const rd = cloud.received;
      if (rd && rd.text && typeof rd.at === "number" && Date.now() - rd.at < 60000) {
        out.push(add(el("div", "ac-hero"), col(el("b", "", rd.text),
          el("div", "ac-dim", T`с «${rd.from_name || T("устройства")}» · ${agoText(rd.at)}`))), sep());
      }
      out.push(title(T("Хранилище")));
      if (!(cloud.total > 0)) {
        out.push(el("div", "ac-empty", T("нет устройства хранения на связи")));
      } else {
        const used = cloud.total - cloud.free;
        out.push(row("ac-big", el("span", "", T`${humanSize(used)} занято из ${humanSize(cloud.total)}`),
          el("span", "ac-dim", T`${humanSize(cloud.free)} свободно`)));
        out.push(meter(Math.min(100, Math.round(100 * used / cloud.total))));
        for (const n of Array.isArray(cloud.nodes) ? cloud.nodes : []) {
          out.push(row("", dotEl(n.online), el("span", "ac-grow ac-cut", n.me ? T`${n.name} (этот компьютер)` : n.name),
            el("span", "ac-dim", n.total > 0 ? T`свободно ${humanSize(n.free)} из ${humanSize(n.total)}` : T("не известно"))));
        }
        if (cloud.mode) out.push(el("div", "ac-dim", T`Режим хранения: ${MODE_WORDS[cloud.mode] ? T(MODE_WORDS[cloud.mode]) : cloud.mode}`));
      }
      const files = Array.isArray(cloud.recent) ? cloud.recent : [];
      if (files.length) {
        out.push(sep(), title(T("Последнее")));
        for (const f of files) {
          out.push(row("", el("span", "ac-file"), col(el("div", "ac-cut", f.name),
            el("div", "ac-dim", [T(CAT_WORDS[f.cat] || N("Файл")), humanSize(f.size), agoText(f.at)].join(" · ")))));
        }
      }
      out.push(link(T("Открыть Облако →"), () => screen() && screen().open("storage")));
      return out;
    }
    function renderSystem() {
      const s = getSummary() || {};
      const out = [];
      const phone = phoneOf(s);
      const devs = (Array.isArray(s.devices) ? s.devices : []).filter((d) => d && !d.me);
      if (phone) {
        out.push(add(el("div", "ac-hero"), el("span", "ac-hero-ic"), col(el("b", "", phone.name || T(KIND_WORDS[phone.kind] || "")),
          el("div", phone.ok ? "ac-ok" : "ac-dim", phone.ok ? T("в сети") : T("не на связи")))));
        const tile = (name, value) => add(el("div", "ac-tile"), el("div", "ac-dim", name), el("b", "", value));
        const path = String(phone.path || "");
        let linkText = T("нет");
        if (phone.ok) {
          linkText = /relay/i.test(path) ? T("через relay") : T("напрямую");
          if (typeof phone.rtt_ms === "number") linkText += T` · ${Math.round(phone.rtt_ms)} мс`;
        }
        out.push(add(el("div", "ac-tiles"),
          tile(T("Заряд"), typeof phone.battery === "number" ? phone.battery + "%" + (phone.charging ? T(" · заряжается") : "") : T("не известно")),
          tile(T("Свободно"), phone.total > 0 ? T`${humanSize(phone.free)} из ${humanSize(phone.total)}` : T("не известно")),
          tile(T("Сеть"), LINK_WORDS[phone.link] ? T(LINK_WORDS[phone.link]) : T("не известно")),
          tile(T("Связь"), linkText)));
        out.push(el("div", "ac-dim", T`обновлено ${agoText(phone.ts)}`));
      }
      const rest = devs.filter((d) => d !== phone);
      if (rest.length || !phone) {
        if (phone) out.push(sep());
        out.push(title(phone ? T("Другие устройства") : T("Мои устройства")));
        if (!devs.length) out.push(el("div", "ac-empty", T("других устройств нет")));
        for (const d of rest) {
          const kind = KIND_WORDS[d.kind] ? T(KIND_WORDS[d.kind]) : "";
          const name = (d.name || kind) + (kind && d.name !== kind ? " · " + kind : "");
          let right = d.total > 0 ? T`свободно ${humanSize(d.free)}` : (d.ok ? T("в сети") : T("не на связи"));
          if (typeof d.battery === "number") right += " · " + d.battery + "%";
          out.push(row("", dotEl(d.ok), el("span", "ac-grow ac-cut", name), el("span", "ac-dim", right)));
        }
      }
      const sessions = (s.terminal && Array.isArray(s.terminal.sessions)) ? s.terminal.sessions : [];
      if (sessions.length) {
        out.push(sep(), title(T("Сессии Терминала")));
        for (const x of sessions) {
          out.push(row("", el("span", "ac-grow ac-cut", String(x.proto || "").toUpperCase() + " · " + (x.name || "")),
            el("span", "ac-dim", (x.dir === "in" ? T("к этому компьютеру") : T("отсюда")) + " · " + agoText(x.since))));
        }
      }
      out.push(sep(), row("", el("b", "ac-grow", "Korvel Veko"), el("span", "ac-dim", T`версия ${VERSION}`)));
      out.push(link(T("Обзор устройств →"), () => screen() && screen().open("switch")),
        link(T("Терминал →"), () => screen() && screen().open("term")),
        link(T("Настройки →"), () => screen() && screen().open("config")));
      return out;
    }
    const RENDER = { browser: renderBrowser, communicator: renderComm, storage: renderCloud, switch: renderSystem };

    const clearTimers = () => {
      for (const t of ["open", "close", "notify"]) if (st[t]) { win.clearTimeout(st[t]); st[t] = null; }
    };
    function render(key) {
      while (body.firstChild) body.firstChild.remove();
      body.dataset.card = key;
      for (const e of RENDER[key]()) body.appendChild(e);
    }
    function show(key, mode) {
      if (lockedNow || !RENDER[key]) return;
      try {
        clearTimers();
        const anchor = btn[key].el;
        if (st.key && st.key !== key && panel.state !== "closed") panel.hidePopup();
        render(key);
        panel.setAttribute("aria-label", T(btn[key].label));
        st.key = key;
        st.mode = mode;
        if (panel.state === "closed" || panel.anchorNode !== anchor) panel.openPopup(anchor, "after_start");
      } catch (e) {
        log("карточка " + key + ": " + e);
      }
    }
    function hide() {
      clearTimers();
      st.key = null;
      st.mode = null;
      if (panel.state !== "closed") panel.hidePopup();
    }
    const hideSoon = () => {
      if (st.mode === "pin") return;
      if (st.close) win.clearTimeout(st.close);
      st.close = later(win, () => { st.close = null; if (!st.overCard && !st.overBtn && st.mode !== "pin") hide(); }, 300);
    };
    for (const [key] of BUTTONS) {
      if (!RENDER[key]) continue;
      const b = btn[key].el;
      b.addEventListener("mouseenter", () => {
        st.overBtn = key;
        if (st.mode === "pin") return;
        if (st.open) win.clearTimeout(st.open);
        const go = () => { st.open = null; if (st.overBtn === key && st.mode !== "pin") show(key, "hover"); };
        if (panel.state === "open" || panel.state === "showing") go(); else st.open = later(win, go, 350);
      });
      b.addEventListener("mouseleave", () => { if (st.overBtn === key) st.overBtn = null; hideSoon(); });
      b.addEventListener("contextmenu", (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        if (st.mode === "pin" && st.key === key) hide(); else show(key, "pin");
      });
      b.addEventListener("click", (ev) => { if (ev.button === 0 && st.mode !== "pin") hide(); });
    }
    panel.addEventListener("mouseenter", () => { st.overCard = true; if (st.mode === "notify") { clearTimers(); st.mode = "hover"; } });
    panel.addEventListener("mouseleave", () => { st.overCard = false; hideSoon(); });
    win.addEventListener("mousedown", (ev) => {
      if (st.mode !== "pin") return;
      const t = ev.target;
      if (panel.contains(t) || (st.key && btn[st.key].el.contains(t))) return;
      hide();
    }, true);
    win.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && st.key) hide(); }, true);
    win.addEventListener("deactivate", () => { if (st.mode === "hover") hide(); });

    function notify(key, ms) {
      if (st.mode === "pin" || st.mode === "hover") return;
      const open = screen() ? screen().key() : "";
      if (open && buttonFor(open) === key) return;
      show(key, "notify");
      st.notify = later(win, () => { st.notify = null; if (st.mode === "notify") hide(); }, ms);
    }
    function changed(prev, next) {
      if (st.key && panel.state === "open") guard(() => render(st.key));
      if (!prev || !next) return;
      const unread = (s) => (s.comm && typeof s.comm.unread === "number") ? s.comm.unread : 0;
      if (unread(next) > unread(prev) && Services.focus.activeWindow === win) notify("communicator", 6000);
      const pc = prev.cloud || {};
      const nc = next.cloud || {};
      const arriving = !!(nc.receiving && typeof nc.receiving === "object" && !nc.receiving.finished);
      const started = arriving && !(pc.receiving && typeof pc.receiving === "object" && !pc.receiving.finished);
      const batch = !!(nc.received && typeof nc.received.at === "number" && (!pc.received || pc.received.at !== nc.received.at) &&
        Date.now() - nc.received.at < 10000);
      if ((started || batch) && Date.now() - st.arrivingAt > 60000) notify("storage", 5000);
      if (started || batch || arriving) st.arrivingAt = Date.now();
      for (const d of Array.isArray(next.devices) ? next.devices : []) {
        if (!d || !isMobile(d) || typeof d.battery !== "number") continue;
        const id = d.id || d.name;
        const low = d.battery <= 15 && !d.charging;
        if (low && !st.lowNotified.has(id)) { st.lowNotified.add(id); notify("switch", 6000); }
        else if (!low) st.lowNotified.delete(id);
      }
    }
    return { changed, show, hide, state: st };
  }

  function titleRow(win, tabsToolbar, buttons) {
    const doc = win.document;
    const bar = doc.createXULElement("toolbar");
    bar.id = "korvel-titlebar";
    bar.className = "browser-toolbar";
    bar.setAttribute("aria-label", T("Компоненты Korvel Veko"));
    tabsToolbar.parentNode.insertBefore(bar, tabsToolbar);
    if (buttons) bar.appendChild(buttons);
    const all = doc.getElementById("alltabs-button");
    if (all && all.parentNode) guard(() => all.parentNode.appendChild(all));
    return bar;
  }
  function setText(el, text) { if (el && el.textContent !== text) el.textContent = text; }
  function sectionSwitch(win, bar, before) {
    const doc = win.document;
    const strip = doc.createXULElement("toolbaritem");
    strip.id = "korvel-sections";
    strip.setAttribute("flex", "1");
    const group = doc.createElement("div");
    group.className = "as-group";
    group.setAttribute("role", "tablist");
    group.setAttribute("aria-label", T("Компоненты Korvel Veko"));
    const side = doc.createElement("div");
    side.className = "as-side";
    strip.appendChild(group);
    strip.appendChild(side);
    bar.insertBefore(strip, before && before.parentNode === bar ? before : null);

    const btn = {};
    for (const [key, label] of BUTTONS) {
      const b = doc.createElement("button");
      b.className = "as-btn as-comp";
      b.dataset.section = key;
      b.setAttribute("role", "tab");
      b.setAttribute("aria-controls", "korvel-screen");
      const icw = doc.createElement("span"); icw.className = "as-icw";
      const ic = doc.createElement("span"); ic.className = "as-ic as-ic-" + key;
      icw.appendChild(ic);
      const text = doc.createElement("span"); text.className = "as-text";
      const name = doc.createElement("span"); name.className = "as-label";
      const sub = doc.createElement("span"); sub.className = "as-sub";
      text.appendChild(name); text.appendChild(sub);
      b.appendChild(icw); b.appendChild(text);
      if (key === "storage") {
        const meter = doc.createElement("span"); meter.className = "as-meter"; meter.hidden = true;
        const fillEl = doc.createElement("span"); fillEl.className = "as-meter-fill";
        meter.appendChild(fillEl); b.appendChild(meter);
      }
      if (key === "registrar") b.hidden = true;
      group.appendChild(b);
      btn[key] = { el: b, label, name, sub, icw };
    }
    const relabel = () => {
      for (const [key, label] of BUTTONS) {
        setText(btn[key].name, T(label));
        btn[key].el.setAttribute("aria-label", T(label));
      }
      updateSubs();
    };

    let badges = null;
    let summary = null;
    const screen = win._korvelScreen;
    const highlight = (key) => {
      const want = buttonFor(key);
      for (const [k] of BUTTONS) {
        const on = k === want;
        if (on) btn[k].el.setAttribute("selected", "true"); else btn[k].el.removeAttribute("selected");
        btn[k].el.setAttribute("aria-selected", on ? "true" : "false");
      }
    };
    if (screen) screen.onKey = highlight;
    highlight(screen ? screen.key() : "");

    group.addEventListener("click", (ev) => {
      if (ev.button !== 0) return;
      const b = ev.target.closest(".as-btn");
      if (!b || !screen) return;
      const key = b.dataset.section;
      const openComp = screen.key() ? buttonFor(screen.key()) : "";
      if (key === "switch" && openComp !== "switch" && badges && badges.update === true && !(badges.gw_pending > 0)) {
        screen.open("updates");
      } else if (key === "browser" || openComp === key) {
        screen.close();
      } else {
        screen.open(key);
      }
    });

    const badge = (key, text, wide) => {
      const b = btn[key];
      let el = b.el.querySelector(".as-badge");
      if (!el && !text) return;
      if (!el) { el = doc.createElement("span"); el.className = "as-badge"; }
      const parent = wide ? b.el : b.icw;
      if (el.parentNode !== parent) parent.appendChild(el);
      if (wide) el.setAttribute("wide", "true"); else el.removeAttribute("wide");
      setText(el, text || "");
      el.hidden = !text;
    };
    let lastComm = null;
    let freshTimer = null;
    const applyBadges = (b) => {
      badges = b;
      btn.registrar.el.hidden = b.registrar !== true;
      const comm = typeof b.comm === "number" ? b.comm : 0;
      const devices = typeof b.devices === "number" ? b.devices : 0;
      badge("communicator", countText(comm), false);
      if (b.update === true) {
        let t = typeof b.update_pct === "number" ? "↓ " + Math.floor(b.update_pct) + "%"
          : T("новая версия") + (b.update_version ? " " + b.update_version : "");
        if (b.gw_pending > 0) t += " · +" + b.gw_pending;
        badge("switch", t, true);
      } else {
        badge("switch", countText(devices), false);
      }
      const c = btn.communicator.el;
      if (comm > 0) c.setAttribute("unread", "true"); else c.removeAttribute("unread");
      if (comm === 0) { c.removeAttribute("fresh"); if (freshTimer) win.clearTimeout(freshTimer); }
      else if (lastComm !== null && comm > lastComm) {
        c.setAttribute("fresh", "true");
        if (freshTimer) win.clearTimeout(freshTimer);
        freshTimer = later(win, () => c.removeAttribute("fresh"), 8000);
      }
      lastComm = comm;
      updateSubs();
    };

    let receivedTimer = null;
    function dot(sub, on) {
      sub.removeAttribute("dot-on"); sub.removeAttribute("dot-off");
      if (on === true) sub.setAttribute("dot-on", "true");
      else if (on === false) sub.setAttribute("dot-off", "true");
    }
    function updateSubs() {
      const gb = win.gBrowser;
      const tab = gb.selectedTab;
      const label = (tab && tab.label) || T("Новая вкладка");
      setText(btn.browser.sub, T`${label} · ${gb.tabs.length} вкл.`);
      if (badges && badges.registrar === true) setText(btn.registrar.sub, T("зона .dht"));
      if (!summary) {
        setText(btn.switch.sub, T`версия ${VERSION}`);
        return;
      }
      const comm = summary.comm || {};
      const recent = Array.isArray(comm.recent) ? comm.recent : [];
      setText(btn.communicator.sub, recent.length
        ? (recent[0].name || T("Контакт")) + " · " + agoText(recent[0].at) : T("нет разговоров"));
      const cloud = summary.cloud || {};
      const sub = btn.storage.sub;
      const meter = btn.storage.el.querySelector(".as-meter");
      const meterFill = meter.querySelector(".as-meter-fill");
      sub.removeAttribute("busy");
      const rc = cloud.receiving;
      const rd = cloud.received;
      if (rc && typeof rc === "object" && !rc.finished) {
        const pct = rc.total > 0 ? Math.floor(rc.done * 100 / rc.total) : 0;
        setText(sub, receivingText(rc.count || 0) + " · " + pct + " %");
        dot(sub, true);
        sub.setAttribute("busy", "true");
        meter.hidden = false; meterFill.style.width = pct + "%";
      } else if (rd && rd.text && typeof rd.at === "number" && Date.now() - rd.at < 10000) {
        setText(sub, rd.text);
        dot(sub, true);
        if (receivedTimer) win.clearTimeout(receivedTimer);
        receivedTimer = later(win, updateSubs, 10000 - (Date.now() - rd.at) + 50);
      } else if (cloud.total > 0) {
        setText(sub, T`свободно ${humanSize(cloud.free)} из ${humanSize(cloud.total)}`);
        dot(sub, null);
        meter.hidden = false;
        meterFill.style.width = Math.min(100, Math.round(100 * (cloud.total - cloud.free) / cloud.total)) + "%";
      } else {
        setText(sub, T("нет устройства хранения"));
        dot(sub, null);
        meter.hidden = true;
      }
      const phone = phoneOf(summary);
      let line = T`версия ${VERSION}` + " · ";
      if (phone) {
        line += phone.name || T(KIND_WORDS[phone.kind] || "Смартфон");
        if (typeof phone.battery === "number") line += " · " + phone.battery + "%";
        dot(btn.switch.sub, phone.ok === true);
      } else {
        const others = (Array.isArray(summary.devices) ? summary.devices : []).filter((d) => d && !d.me);
        line += others.length ? T`в сети ${others.filter((d) => d.ok).length} из ${others.length}` : T("только это устройство");
        dot(btn.switch.sub, null);
      }
      setText(btn.switch.sub, line);
    }

    const gb = win.gBrowser;
    for (const ev of ["TabSelect", "TabAttrModified", "TabOpen", "TabClose"]) {
      gb.tabContainer.addEventListener(ev, () => guard(updateSubs));
    }
    win._korvelRelabel = relabel;
    relabel();

    const readBadges = async () => {
      const b = await readJson(dataFile("link_badges.json"));
      if (b && typeof b === "object") applyBadges(b);
    };
    let cards = null;
    guard(() => { cards = componentCards(win, btn, () => summary); win._korvelCards = cards; });
    let seenSummary = false;
    const readSummary = async () => {
      const s = await readJson(dataFile("link_titlebar.json"));
      if (s && typeof s === "object") {
        const prev = summary;
        summary = s;
        if (cards) guard(() => cards.changed(seenSummary ? prev : null, s));
        seenSummary = true;
      }
      updateSubs();
    };
    let haveDir = true;
    try { dataDir(); } catch (e) { haveDir = false; }
    if (haveDir) {
      const rb = () => { readBadges().catch(report); };
      const rs = () => { readSummary().catch(report); };
      rb(); rs();
      win.setInterval(rb, 2000);
      win.setInterval(rs, 1000);
      trayLink(win);
    }
    win.setInterval(() => guard(updateSubs), 30000);
    return strip;
  }

  // ---- requests of the extension pages ----
  const SITE_PERMS = { "persistent-storage": "storage", "desktop-notification": "notifications" };
  const bareOrigin = (o) => /^https?:\/\/[^/?#@\s]+$/.test(String(o || ""));
  async function sitesList() {
    const groups = new Map();
    for (const type of Object.keys(SITE_PERMS)) {
      for (const p of Services.perms.getAllByTypes([type])) {
        if (p.capability !== Services.perms.ALLOW_ACTION) continue;
        const pr = p.principal;
        if (!pr.isContentPrincipal || pr.privateBrowsingId > 0) continue;
        const origin = pr.originNoSuffix;
        if (!bareOrigin(origin)) continue;
        let g = groups.get(origin);
        if (!g) {
          g = { origin, host: pr.asciiHost, perms: [], usage: 0, _pr: pr };
          groups.set(origin, g);
        }
        if (!g.perms.includes(SITE_PERMS[type])) g.perms.push(SITE_PERMS[type]);
      }
    }
    const items = Array.from(groups.values()).sort((a, b) => a.host.localeCompare(b.host));
    if (!items.length) return [];
    try {
      const { SiteDataManager } = ChromeUtils.importESModule("resource:///modules/SiteDataManager.sys.mjs");
      await SiteDataManager.updateSites();
      const sites = await SiteDataManager.getSites();
      for (const it of items) {
        let base = it.host;
        try { base = Services.eTLD.getBaseDomainFromHost(it.host); } catch (e) {}
        const s = sites.find((x) => x.baseDomain === base);
        it.usage = s ? (s.usage || 0) : 0;
      }
    } catch (e) {
      log("«Сайты» — объём данных: " + e);
      for (const it of items) delete it.usage;
    }
    try {
      const { PlacesUtils } = ChromeUtils.importESModule("resource://gre/modules/PlacesUtils.sys.mjs");
      for (const it of items) {
        try {
          const fav = await PlacesUtils.favicons.getFaviconForPage(Services.io.newURI(it.origin + "/"), 32);
          const d = fav && fav.dataURI ? fav.dataURI.asciiSpec : "";
          if (d.startsWith("data:image/") && d.length < 12000) it.icon = d;
        } catch (e) {}
      }
    } catch (e) {
      log("«Сайты» — значки: " + e);
    }
    for (const it of items) delete it._pr;
    return items;
  }
  function sitesRevoke(origin, kind) {
    const type = Object.keys(SITE_PERMS).find((t) => SITE_PERMS[t] === kind);
    if (!type || !bareOrigin(origin)) throw new Error(T("неверная просьба"));
    const pr = Services.scriptSecurityManager.createContentPrincipalFromOrigin(origin);
    Services.perms.removeFromPrincipal(pr, type);
  }
  async function sitesClear(host) {
    if (typeof host !== "string" || !/^[A-Za-z0-9.-]+$/.test(host)) throw new Error(T("неверная просьба"));
    const { SiteDataManager } = ChromeUtils.importESModule("resource:///modules/SiteDataManager.sys.mjs");
    await SiteDataManager.remove(host);
  }
  function answerTo(view, section, key, obj, load) {
    if (!view.isConnected || !view.currentURI || !isDevicesAddr(view.currentURI.asciiSpec)) return;
    load(noFragment(view.currentURI.asciiSpec) + "#" + section + "/" + key + "=" + encodeURIComponent(JSON.stringify(obj)), true);
  }
  function sitesAsk(win, view, req, load) {
    let action = null;
    let done = "";
    if (req === "sites-list") action = async () => {};
    else if (req.startsWith("sites-revoke=")) {
      done = T("Разрешение отозвано");
      action = async () => {
        const a = JSON.parse(decodeURIComponent(req.slice("sites-revoke=".length)));
        sitesRevoke(a && a.origin, a && a.perm);
      };
    } else if (req.startsWith("sites-clear=")) {
      done = T("Данные сайта удалены");
      action = async () => sitesClear(decodeURIComponent(req.slice("sites-clear=".length)));
    } else return false;
    (async () => {
      const ans = {};
      try { await action(); if (done) ans.done = done; } catch (e) { ans.error = errText(e); }
      try { ans.items = await sitesList(); } catch (e) { ans.items = []; if (!ans.error) ans.error = errText(e); }
      answerTo(view, "storage", "sites-data", ans, load);
    })().catch(report);
    return true;
  }
  const UBO_ID = "__UBO_ID__";
  const UBO_URL = "__UBO_URL__";
  const RELEASE_ARCHIVE = "__ARCHIVE_URL__";
  async function uboAddon() {
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    return AddonManager.getAddonByID(UBO_ID);
  }
  async function uboInstall() {
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const a = await AddonManager.getAddonByID(UBO_ID);
    if (a && a.userDisabled) { await a.enable(); return; }
    if (a) return;
    const install = await AddonManager.getInstallForURL(UBO_URL, { telemetryInfo: { source: "korvel" } });
    await install.install();
    log("uBlock Origin поставлен");
  }
  function engineLang(code) {
    return { "fa-AF": "fa", en: "en-US", es: "es-ES" }[code] || code;
  }
  async function langpack(code) {
    const available = Services.locale.availableLocales || [];
    if (available.includes(code)) return;
    const product = Services.appinfo.defaultUpdateChannel === "aurora" ? "devedition" : "firefox";
    const url = RELEASE_ARCHIVE + "/pub/" + product + "/releases/" + Services.appinfo.version +
      "/linux-x86_64/xpi/" + code + ".xpi";
    const { AddonManager } = ChromeUtils.importESModule("resource://gre/modules/AddonManager.sys.mjs");
    const install = await AddonManager.getInstallForURL(url, { telemetryInfo: { source: "korvel" } });
    await install.install();
    log("языковой пакет " + code + " поставлен");
  }
  function applyLang(code) {
    try {
      KORVEL_LANG = "";
      const P = Services.prefs;
      if (code) P.setStringPref("korvel.lang", code); else P.clearUserPref("korvel.lang");
      const eng = code ? engineLang(code) : "";
      if (eng) P.setStringPref("intl.locale.requested", eng); else P.clearUserPref("intl.locale.requested");
      if (eng) langpack(eng).catch((e) => log("языковой пакет " + eng + ": " + e));
    } catch (e) {
      log("язык: " + e);
    }
  }
  // The search service is a module of its own in this engine, and a service in older ones.
  function searchService() {
    try {
      return ChromeUtils.importESModule("moz-src:///toolkit/components/search/SearchService.sys.mjs").SearchService;
    } catch (e) {
      return Services.search;
    }
  }
  async function appState() {
    const ss = searchService();
    await ss.init();
    const engines = (await ss.getVisibleEngines()).map((e) => e.name);
    const def = await ss.getDefault();
    const P = Services.prefs;
    const home = P.getStringPref("browser.startup.homepage", "");
    const a = await uboAddon().catch(() => null);
    return {
      version: VERSION,
      gecko: Services.appinfo.platformVersion,
      lang: P.getStringPref("korvel.lang", ""),
      engines,
      engine: def ? def.name : "",
      restore: P.getIntPref("browser.startup.page", 3) === 3,
      home: (home === START_URL || home === "about:home" || home === "") ? "" : home,
      ubo: a ? (a.isActive ? "on" : "off") : "",
      ubo_version: a ? String(a.version || "") : "",
    };
  }
  async function appSet(s) {
    const P = Services.prefs;
    if (!s || typeof s !== "object") throw new Error(T("неверная просьба"));
    if (typeof s.engine === "string") {
      const ss = searchService();
      await ss.init();
      const e = ss.getEngineByName(s.engine);
      if (!e) throw new Error(T("нет такой поисковой системы"));
      await ss.setDefault(e, ss.CHANGE_REASON ? ss.CHANGE_REASON.USER : Components.interfaces.nsISearchService.CHANGE_REASON_USER);
    }
    if (typeof s.restore === "boolean") P.setIntPref("browser.startup.page", s.restore ? 3 : 1);
    if (s.ubo === "install") {
      try { await uboInstall(); } catch (e) { throw new Error(T("uBlock Origin не установлен") + ": " + errText(e)); }
    }
    if (typeof s.home === "string") {
      const h = s.home.trim();
      if (!h) P.clearUserPref("browser.startup.homepage");
      else if (/^https?:\/\/\S+$/i.test(h)) P.setStringPref("browser.startup.homepage", h);
      else throw new Error(T("адрес должен начинаться с http:// или https://"));
    }
    if (typeof s.lang === "string" && /^([a-z]{2}(-[A-Z]{2})?)?$/.test(s.lang)) {
      applyLang(s.lang);
      for (const w of browserWindows()) guard(() => { if (w._korvelRelabel) w._korvelRelabel(); });
    }
  }
  function appAsk(win, view, req, load, open) {
    if (req.startsWith("app-open=")) {
      const what = req.slice("app-open=".length);
      if (what === "privacy") { open("settings", "#privacy"); return true; }
      if (what === "ubo") {
        uboAddon().then((a) => {
          if (a && a.optionsURL) win.gBrowser.selectedTab = win.gBrowser.addTab(a.optionsURL, { triggeringPrincipal: systemPrincipal() });
        }).catch((e) => log("настройки приложения — uBlock Origin: " + e));
        return true;
      }
      if (what === "stealth") {
        try {
          win.gBrowser.selectedTab = win.gBrowser.addTab(EXT_BASE + "stealth.html#on", { triggeringPrincipal: systemPrincipal() });
        } catch (e) { log("настройки приложения — режим невидимки: " + e); }
        return true;
      }
      return false;
    }
    let action = null;
    if (req === "app-get") action = async () => {};
    else if (req.startsWith("app-set=")) action = async () => appSet(JSON.parse(decodeURIComponent(req.slice("app-set=".length))));
    else return false;
    (async () => {
      let err = null;
      try { await action(); } catch (e) { err = errText(e); }
      let ans;
      try { ans = await appState(); if (err) ans.error = err; } catch (e) { ans = { error: err || errText(e) }; }
      answerTo(view, "config", "app-data", ans, load);
    })().catch(report);
    return true;
  }
  function pageAsk(win, view, req, load, open) {
    return sitesAsk(win, view, req, load) || appAsk(win, view, req, load, open);
  }

  // ---- engine settings screen ----
  const HIDDEN_PANES = ["paneGeneral", "paneSync", "paneProfiles", "paneHome", "paneAppearance", "paneDownloads", "paneAi"];
  const PANE_LABELS = { paneSearch: N("Поисковые сервисы"), paneAbout: N("О приложении") };
  function keepLabel(el, text, attr) {
    if (!el || el._korvelKept) return;
    el._korvelKept = true;
    const put = () => {
      if (el.hasAttribute("data-l10n-id")) el.removeAttribute("data-l10n-id");
      if (attr) { if (el.getAttribute(attr) !== text) el.setAttribute(attr, text); }
      else if (el.textContent !== text) el.textContent = text;
    };
    put();
    const mo = new el.ownerDocument.defaultView.MutationObserver(put);
    if (attr) mo.observe(el, { attributes: true, attributeFilter: [attr, "data-l10n-id"] });
    else mo.observe(el, { attributes: true, attributeFilter: ["data-l10n-id"], childList: true, characterData: true, subtree: true });
  }
  function prefsSetup(win, doc) {
    const pwin = doc.defaultView;
    const cats = doc.getElementById("categories");
    if (!cats || !cats.shadowRoot) return false;
    if (!cats.shadowRoot.getElementById("korvel-nav-style")) {
      const st = doc.createElementNS("http://www.w3.org/1999/xhtml", "style");
      st.id = "korvel-nav-style";
      st.textContent = "img, .page-nav-heading img, [part~='heading'] img, .logo { width: 0 !important; height: 0 !important; display: none !important; }";
      cats.shadowRoot.appendChild(st);
    }
    const main = doc.querySelector("#preferences-stack > hbox > .main-content");
    if (main) { main.removeAttribute("flex"); main.style.setProperty("flex", "0 1 601px", "important"); }
    cats.style.setProperty("margin-inline-start", "auto", "important");
    for (const id of ["addonsButton", "helpButton"]) {
      const b = doc.getElementById(id);
      if (b) b.setAttribute("slot", "korvel-hidden");
    }
    const fs = doc.getElementById("focusSearch1");
    if (fs) fs.setAttribute("disabled", "true");
    const H = "http://www.w3.org/1999/xhtml";
    const mk = (tag, cls, text) => { const e = doc.createElementNS(H, tag); if (cls) e.className = cls; if (text) e.textContent = text; return e; };
    const card = (id, category, title, text, button, run) => {
      let c = doc.getElementById(id);
      if (c) return c;
      c = mk("div", "korvel-card");
      c.id = id;
      c.setAttribute("data-category", category);
      c.appendChild(mk("div", "as-name", title));
      c.appendChild(mk("div", "as-text", text));
      const b = mk("button", "as-btn", button);
      b.addEventListener("click", () => { try { run(); } catch (e) { report(e); } });
      c.appendChild(b);
      return c;
    };
    const newTab = (url, area) => {
      try { win.gBrowser.selectedTab = win.gBrowser.addTab(url, { triggeringPrincipal: systemPrincipal() }); }
      catch (e) { log("настройки — " + area + ": " + e); }
    };
    const stealthCard = card("korvel-stealth", "paneSearch", T("Режим невидимки"),
      T("Только обычный Браузер без истории и компонентов — на случай, когда рядом небезопасно. Выход — «pin» и PIN в строке адреса."),
      T("Режим невидимки…"), () => newTab(EXT_BASE + "stealth.html#on", "режим невидимки"));
    const devCard = card("korvel-dev", "paneAbout", T("Для разработчика"),
      T("Если что-то работает не так (эхо или шум в звонке, микрофон, связь), отправьте журнал разработчику через Коммуникатор."),
      T("Журнал для разработчика…"), () => newTab(EXT_BASE + "devlog.html", "журнал для разработчика"));
    let version = doc.getElementById("korvel-version");
    if (!version) {
      version = mk("div");
      version.id = "korvel-version";
      version.setAttribute("data-category", "paneAbout");
      const logo = mk("img", "av-logo");
      logo.setAttribute("src", "chrome://branding/content/about-logo.svg");
      logo.setAttribute("alt", "");
      const col = mk("div", "av-text");
      col.appendChild(mk("div", "av-name", "Korvel Veko " + VERSION));
      col.appendChild(mk("div", "av-engine", T`Сделан на базе движка Gecko ${Services.appinfo.platformVersion}`));
      const a = mk("a", "av-site", BROWSER_PAGE_URL.replace(/^https:\/\//, ""));
      a.setAttribute("href", BROWSER_PAGE_URL);
      a.addEventListener("click", (ev) => { ev.preventDefault(); newTab(BROWSER_PAGE_URL, "ссылка на сайт"); });
      col.appendChild(a);
      version.appendChild(logo);
      version.appendChild(col);
    }
    const labelPanes = () => {
      for (const [pane, text] of Object.entries(PANE_LABELS)) {
        const navBtn = doc.querySelector(`#categories [view="${pane}"]`);
        if (navBtn) keepLabel(navBtn, T(text), "label");
        for (const h of doc.querySelectorAll(`[data-category="${pane}"] h1, setting-pane[data-category="${pane}"]`)) {
          if (h.localName === "h1") keepLabel(h, T(text));
          else keepLabel(h, T(text), "heading");
        }
      }
    };
    const hideHelp = () => {
      try {
        // Help links only: a setting that carries a support page keeps its control.
        for (const l of doc.querySelectorAll('moz-box-link[support-page], a[is="moz-support-link"], a.learnMore, .learnMore')) {
          if (l.closest("#korvel-version")) continue;
          l.style.setProperty("display", "none", "important");
        }
      } catch (e) { log("настройки — ссылки справки: " + e); }
    };
    const place = (pane) => {
      const els = Array.from(doc.querySelectorAll(`[data-category="${pane}"]`)).filter((e) => !e.id || !e.id.startsWith("korvel-"));
      const container = doc.querySelector(".pane-container") || doc.getElementById("mainPrefPane");
      return { first: els[0], last: els[els.length - 1], container };
    };
    const shown = () => {
      const cur = (pwin.gLastCategory && pwin.gLastCategory.category) || "";
      const view = cats.currentView || cats.getAttribute("current-view") || "";
      if (HIDDEN_PANES.includes(cur) || HIDDEN_PANES.includes(view) || !cur) {
        later(pwin, () => {
          try {
            pwin.history.replaceState(null, "", "#search");
            if (typeof pwin.gotoPref === "function") pwin.gotoPref(PREFS_FIRST);
          } catch (e) { log("настройки — переход на «Поисковые сервисы»: " + e); }
        });
      }
      labelPanes();
      hideHelp();
      later(pwin, labelPanes, 300);
      if (cur === "paneAbout") {
        const p = place("paneAbout");
        if (p.last) p.last.after(version); else if (p.container) p.container.appendChild(version);
        version.after(devCard);
        version.hidden = false; devCard.hidden = false;
      } else { version.hidden = true; devCard.hidden = true; }
      if (cur === "paneSearch") {
        const p = place("paneSearch");
        if (p.first) p.first.before(stealthCard); else if (p.container) p.container.appendChild(stealthCard);
        stealthCard.hidden = false;
      } else stealthCard.hidden = true;
    };
    doc.addEventListener("paneshown", () => guard(shown));
    let helpTimer = null;
    const paneRoot = doc.querySelector(".pane-container") || doc.documentElement;
    new pwin.MutationObserver(() => {
      if (helpTimer) return;
      helpTimer = pwin.setTimeout(() => { helpTimer = null; hideHelp(); }, 50);
    }).observe(paneRoot, { childList: true, subtree: true });
    shown();
    return true;
  }
  function settingsPage(win) {
    const inject = (browser, tries) => {
      const doc = browser.contentDocument;
      if (!doc || !isSettingsAddr(doc.documentURI || "")) {
        if (tries > 0) later(win, () => inject(browser, tries - 1), 100);
        return;
      }
      if (doc.documentElement.hasAttribute("korvel-prefs")) return;
      let ok = false;
      try { ok = prefsSetup(win, doc); } catch (e) { log("настройки: " + e); ok = true; }
      if (ok) doc.documentElement.setAttribute("korvel-prefs", "true");
      else if (tries > 0) later(win, () => inject(browser, tries - 1), 100);
    };
    win._korvelPrefsInject = inject;
    win.gBrowser.addTabsProgressListener({
      onLocationChange(b, p, r, location) {
        if (p.isTopLevel && location && isSettingsAddr(location.asciiSpec) && !b.isRemoteBrowser) later(win, () => inject(b, 50));
      },
    });
  }

  // ---- per-window set-up ----
  function setup(win) {
    const doc = win.document;
    if (doc.documentElement.getAttribute("windowtype") !== "navigator:browser") return;
    if (doc.getElementById("korvel-sections")) return;
    if (!chromeGlobal) chromeGlobal = win;
    guard(() => Services.prefs.clearUserPref("korvel.screen.width"));
    const tabsToolbar = doc.getElementById("TabsToolbar");
    const buttons = tabsToolbar && tabsToolbar.querySelector(".titlebar-buttonbox-container");
    let bar = null;
    guard(() => { bar = titleRow(win, tabsToolbar, buttons); });
    guardArea("настройки", () => settingsPage(win));
    guardArea("экраны", () => { win._korvelScreen = screens(win); });
    guardArea("значки в заголовке", () => { if (bar) sectionSwitch(win, bar, buttons); });
    guard(() => placeRouteButton(win));
    placeNavTools(win);
    guard(() => { const k = doc.getElementById("key_savePage"); if (k) k.setAttribute("disabled", "true"); });
    guardArea("адрес my_devices", () => devicesAddress(win));
    guardArea("значок .dht", () => dhtIdentity(win));
    guardArea("шапка панели защиты", () => trustPanelHost(win));
    guard(() => lockGuard(win));
    guardArea("вкладки из Облака", () => tabsCloud(win));
    win._korvelText = { T, korvelLang, langOf, humanSize, agoText, receivingText, I18N: KORVEL_I18N,
      forgetLang: () => { KORVEL_LANG = ""; }, hostOf };
  }

  guard(() => {
    Services.obs.addObserver((subject) => {
      try {
        userPrefSteps();
        defaultBookmarks().catch((e) => log("закладки по умолчанию: " + e));
        watchNewTab();
        setup(subject);
      } catch (e) {
        report(e);
      }
    }, "browser-delayed-startup-finished");
  });
})();
