#!/usr/bin/env python3
# Writes the status monitor's language files (UTF-16LE with BOM, as the
# wide profile functions read them) from the texts below. Run it from this
# folder after changing a text: python3 make_lang.py
import os

# Key -> concept, in key order.
KEYS = [
    ("msg001", "power"), ("msg002", "service"), ("msg003", "nocassette"), ("msg004", "component"),
    ("msg005", "frontcover"), ("msg006", "nocartridge"), ("msg007", "notoner"), ("msg008", "paperempty"),
    ("msg009", "jam"), ("msg010", "sizeerror"), ("msg011", "mismatch"), ("msg012", "busy"),
    ("msg013", "warmup"), ("msg014", "pause"), ("msg015", "sleep"), ("msg016", "memfull"),
    ("msg017", "tonerlow"), ("msg018", "facedown"), ("msg019", "mfperror"), ("msg020", "duplexerror"),
    ("msg021", "moduleerror"), ("msg022", "nofuser"), ("msg023", "jam"), ("msg024", "jam"),
    ("msg025", "jam"), ("msg026", "jam"), ("msg027", "jam"), ("msg028", "rearcover"),
    ("msg029", "duplexrear"), ("msg030", "manualopen"), ("msg031", "mainopen"), ("msg032", "manualempty"),
    ("msg033", "mainempty"), ("msg034", "fuserlow"), ("msg035", "tonerempty"), ("msg036", "mainunit"),
    ("msg037", "transfer"), ("msg038", "feed"), ("msg039", "mfpmemory"), ("msg040", "storefail"),
    ("msg041", "storename"), ("msg042", "tray2open"), ("msg043", "tray2empty"), ("msg044", "unknown"),
    ("msg045", "faceup"), ("msg046", "faceup"), ("msg047", "mfpmismatch"), ("msg048", "jam"),
]
UI = ["title", "group", "btn001", "btn002"]

T = {}
T["en"] = dict(
    title="MFP Status Monitor", group="Status Message", btn001="Delete", btn002="Continue",
    power="Power Off or Cable problem.", service="Service Call.", nocassette="No Cassette.",
    component="Companent Fail.", frontcover="Front cover open.", nocartridge="No Cartridge.", notoner="No Toner.",
    paperempty="Paper Empty.", jam="Paper jam.", sizeerror="Paper Size Error.", mismatch="Paper Mismatch.",
    busy="Printer is busy for other job.", warmup="Warm up...", pause="Pause...", sleep="Sleep...",
    memfull="Memory is full.", tonerlow="Toner low.", facedown="Please make the printed side face down.",
    mfperror="MFP error.", duplexerror="Duplex modul error.", moduleerror="Printer module Error.",
    nofuser="No fuser.", rearcover="Rear cover open.", duplexrear="Duplex module rear cover open.",
    manualopen="Manual tray open.", mainopen="Main tray open.", manualempty="Manual tray paper empty.",
    mainempty="Main tray paper empty.", fuserlow="Fuser low.", tonerempty="Toner empty.",
    mainunit="Main unit error.", transfer="Transfer roller error.", feed="Feed roller error.",
    mfpmemory="MFP memory full.", storefail="Store job fail.", storename="Store job name change to",
    tray2open="Tray 2 Open.", tray2empty="Tray 2 paper empty.", unknown="Unknow error.",
    faceup="Please make the printed side face up.", mfpmismatch="MFP Paper Mismatch.")
T["fr"] = dict(
    title="Moniteur d'état MFP", group="Message d'état", btn001="Supprimer", btn002="Continuer",
    power="Imprimante éteinte ou problème de câble.", service="Appeler le service technique.",
    nocassette="Pas de cassette.", component="Panne d'un composant.", frontcover="Capot avant ouvert.",
    nocartridge="Pas de cartouche.", notoner="Pas de toner.", paperempty="Plus de papier.", jam="Bourrage papier.",
    sizeerror="Erreur de format de papier.", mismatch="Papier non conforme.",
    busy="L'imprimante est occupée par un autre travail.", warmup="Préchauffage...", pause="Pause...",
    sleep="Veille...", memfull="Mémoire pleine.", tonerlow="Toner presque vide.",
    facedown="Placez la face imprimée vers le bas.", mfperror="Erreur du MFP.", duplexerror="Erreur du module recto verso.",
    moduleerror="Erreur du module d'impression.", nofuser="Pas d'unité de fusion.", rearcover="Capot arrière ouvert.",
    duplexrear="Capot arrière du module recto verso ouvert.", manualopen="Bac manuel ouvert.",
    mainopen="Bac principal ouvert.", manualempty="Bac manuel vide.", mainempty="Bac principal vide.",
    fuserlow="Unité de fusion usée.", tonerempty="Toner vide.", mainunit="Erreur de l'unité principale.",
    transfer="Erreur du rouleau de transfert.", feed="Erreur du rouleau d'alimentation.",
    mfpmemory="Mémoire du MFP pleine.", storefail="Échec de l'enregistrement du travail.",
    storename="Travail enregistré sous le nom", tray2open="Bac 2 ouvert.", tray2empty="Bac 2 vide.",
    unknown="Erreur inconnue.", faceup="Placez la face imprimée vers le haut.", mfpmismatch="Papier non conforme (MFP).")
T["gr"] = dict(
    title="MFP-Statusmonitor", group="Statusmeldung", btn001="Löschen", btn002="Fortsetzen",
    power="Drucker aus oder Kabelproblem.", service="Kundendienst rufen.", nocassette="Keine Kassette.",
    component="Bauteil ausgefallen.", frontcover="Vordere Abdeckung offen.", nocartridge="Keine Kartusche.",
    notoner="Kein Toner.", paperempty="Papier leer.", jam="Papierstau.", sizeerror="Falsches Papierformat.",
    mismatch="Papier passt nicht.", busy="Der Drucker ist mit einem anderen Auftrag beschäftigt.",
    warmup="Aufwärmen...", pause="Pause...", sleep="Ruhezustand...", memfull="Speicher voll.",
    tonerlow="Toner fast leer.", facedown="Bitte die bedruckte Seite nach unten legen.", mfperror="MFP-Fehler.",
    duplexerror="Fehler der Duplexeinheit.", moduleerror="Fehler des Druckmoduls.", nofuser="Keine Fixiereinheit.",
    rearcover="Hintere Abdeckung offen.", duplexrear="Hintere Abdeckung der Duplexeinheit offen.",
    manualopen="Manueller Einzug offen.", mainopen="Hauptfach offen.", manualempty="Manueller Einzug leer.",
    mainempty="Hauptfach leer.", fuserlow="Fixiereinheit verbraucht.", tonerempty="Toner leer.",
    mainunit="Fehler der Haupteinheit.", transfer="Fehler der Transferwalze.", feed="Fehler der Einzugswalze.",
    mfpmemory="MFP-Speicher voll.", storefail="Speichern des Auftrags fehlgeschlagen.",
    storename="Gespeicherter Auftrag umbenannt in", tray2open="Fach 2 offen.", tray2empty="Fach 2 leer.",
    unknown="Unbekannter Fehler.", faceup="Bitte die bedruckte Seite nach oben legen.", mfpmismatch="MFP: Papier passt nicht.")
T["sp"] = dict(
    title="Monitor de estado MFP", group="Mensaje de estado", btn001="Eliminar", btn002="Continuar",
    power="Impresora apagada o problema de cable.", service="Llame al servicio técnico.", nocassette="No hay casete.",
    component="Fallo de un componente.", frontcover="Cubierta frontal abierta.", nocartridge="No hay cartucho.",
    notoner="No hay tóner.", paperempty="Sin papel.", jam="Atasco de papel.", sizeerror="Error de tamaño de papel.",
    mismatch="El papel no coincide.", busy="La impresora está ocupada con otro trabajo.", warmup="Calentando...",
    pause="Pausa...", sleep="En reposo...", memfull="Memoria llena.", tonerlow="Queda poco tóner.",
    facedown="Coloque la cara impresa hacia abajo.", mfperror="Error del MFP.", duplexerror="Error del módulo dúplex.",
    moduleerror="Error del módulo de impresión.", nofuser="No hay fusor.", rearcover="Cubierta trasera abierta.",
    duplexrear="Cubierta trasera del módulo dúplex abierta.", manualopen="Bandeja manual abierta.",
    mainopen="Bandeja principal abierta.", manualempty="Bandeja manual sin papel.",
    mainempty="Bandeja principal sin papel.", fuserlow="Fusor gastado.", tonerempty="Tóner vacío.",
    mainunit="Error de la unidad principal.", transfer="Error del rodillo de transferencia.",
    feed="Error del rodillo de alimentación.", mfpmemory="Memoria del MFP llena.",
    storefail="No se pudo guardar el trabajo.", storename="El trabajo guardado se llama ahora",
    tray2open="Bandeja 2 abierta.", tray2empty="Bandeja 2 sin papel.", unknown="Error desconocido.",
    faceup="Coloque la cara impresa hacia arriba.", mfpmismatch="MFP: el papel no coincide.")
T["it"] = dict(
    title="Monitor di stato MFP", group="Messaggio di stato", btn001="Elimina", btn002="Continua",
    power="Stampante spenta o problema del cavo.", service="Chiamare l'assistenza.", nocassette="Cassetto assente.",
    component="Guasto di un componente.", frontcover="Coperchio anteriore aperto.", nocartridge="Cartuccia assente.",
    notoner="Toner assente.", paperempty="Carta esaurita.", jam="Inceppamento carta.",
    sizeerror="Errore di formato carta.", mismatch="Carta non corrispondente.",
    busy="La stampante è occupata con un altro lavoro.", warmup="Riscaldamento...", pause="Pausa...",
    sleep="Risparmio energetico...", memfull="Memoria piena.", tonerlow="Toner quasi esaurito.",
    facedown="Mettere il lato stampato rivolto verso il basso.", mfperror="Errore MFP.",
    duplexerror="Errore del modulo fronte/retro.", moduleerror="Errore del modulo di stampa.",
    nofuser="Fusore assente.", rearcover="Coperchio posteriore aperto.",
    duplexrear="Coperchio posteriore del modulo fronte/retro aperto.", manualopen="Vassoio manuale aperto.",
    mainopen="Vassoio principale aperto.", manualempty="Vassoio manuale vuoto.", mainempty="Vassoio principale vuoto.",
    fuserlow="Fusore esaurito.", tonerempty="Toner esaurito.", mainunit="Errore dell'unità principale.",
    transfer="Errore del rullo di trasferimento.", feed="Errore del rullo di alimentazione.",
    mfpmemory="Memoria MFP piena.", storefail="Memorizzazione del lavoro non riuscita.",
    storename="Il lavoro memorizzato ora si chiama", tray2open="Vassoio 2 aperto.", tray2empty="Vassoio 2 vuoto.",
    unknown="Errore sconosciuto.", faceup="Mettere il lato stampato rivolto verso l'alto.",
    mfpmismatch="MFP: carta non corrispondente.")
T["br"] = dict(
    title="Monitor de status MFP", group="Mensagem de status", btn001="Excluir", btn002="Continuar",
    power="Impressora desligada ou problema no cabo.", service="Chame a assistência técnica.",
    nocassette="Sem cassete.", component="Falha de componente.", frontcover="Tampa frontal aberta.",
    nocartridge="Sem cartucho.", notoner="Sem toner.", paperempty="Sem papel.", jam="Papel atolado.",
    sizeerror="Erro de tamanho de papel.", mismatch="Papel incompatível.",
    busy="A impressora está ocupada com outro trabalho.", warmup="Aquecendo...", pause="Pausa...",
    sleep="Em repouso...", memfull="Memória cheia.", tonerlow="Toner baixo.",
    facedown="Coloque o lado impresso voltado para baixo.", mfperror="Erro do MFP.",
    duplexerror="Erro do módulo duplex.", moduleerror="Erro do módulo de impressão.", nofuser="Sem fusor.",
    rearcover="Tampa traseira aberta.", duplexrear="Tampa traseira do módulo duplex aberta.",
    manualopen="Bandeja manual aberta.", mainopen="Bandeja principal aberta.", manualempty="Bandeja manual sem papel.",
    mainempty="Bandeja principal sem papel.", fuserlow="Fusor gasto.", tonerempty="Toner vazio.",
    mainunit="Erro da unidade principal.", transfer="Erro do rolo de transferência.",
    feed="Erro do rolo de alimentação.", mfpmemory="Memória do MFP cheia.", storefail="Falha ao armazenar o trabalho.",
    storename="O trabalho armazenado agora se chama", tray2open="Bandeja 2 aberta.", tray2empty="Bandeja 2 sem papel.",
    unknown="Erro desconhecido.", faceup="Coloque o lado impresso voltado para cima.",
    mfpmismatch="MFP: papel incompatível.")
T["ru"] = dict(
    title="Монитор состояния МФУ", group="Сообщение о состоянии", btn001="Удалить", btn002="Продолжить",
    power="Принтер выключен или неисправен кабель.", service="Вызовите сервисную службу.", nocassette="Нет кассеты.",
    component="Отказ компонента.", frontcover="Открыта передняя крышка.", nocartridge="Нет картриджа.",
    notoner="Нет тонера.", paperempty="Нет бумаги.", jam="Замятие бумаги.", sizeerror="Неверный формат бумаги.",
    mismatch="Бумага не соответствует заданию.", busy="Принтер занят другим заданием.", warmup="Прогрев...",
    pause="Пауза...", sleep="Спящий режим...", memfull="Память заполнена.", tonerlow="Тонер заканчивается.",
    facedown="Положите лист напечатанной стороной вниз.", mfperror="Ошибка МФУ.", duplexerror="Ошибка модуля дуплекса.",
    moduleerror="Ошибка печатающего модуля.", nofuser="Нет блока закрепления.", rearcover="Открыта задняя крышка.",
    duplexrear="Открыта задняя крышка модуля дуплекса.", manualopen="Открыт лоток ручной подачи.",
    mainopen="Открыт основной лоток.", manualempty="В лотке ручной подачи нет бумаги.",
    mainempty="В основном лотке нет бумаги.", fuserlow="Блок закрепления изношен.", tonerempty="Тонер закончился.",
    mainunit="Ошибка основного блока.", transfer="Ошибка ролика переноса.", feed="Ошибка ролика подачи.",
    mfpmemory="Память МФУ заполнена.", storefail="Не удалось сохранить задание.",
    storename="Сохранённое задание переименовано в", tray2open="Открыт лоток 2.", tray2empty="В лотке 2 нет бумаги.",
    unknown="Неизвестная ошибка.", faceup="Положите лист напечатанной стороной вверх.",
    mfpmismatch="МФУ: бумага не соответствует заданию.")
T["tk"] = dict(
    title="MFP Durum İzleyicisi", group="Durum İletisi", btn001="Sil", btn002="Devam",
    power="Yazıcı kapalı veya kablo sorunu.", service="Servisi arayın.", nocassette="Kaset yok.",
    component="Bileşen arızası.", frontcover="Ön kapak açık.", nocartridge="Kartuş yok.", notoner="Toner yok.",
    paperempty="Kağıt bitti.", jam="Kağıt sıkıştı.", sizeerror="Kağıt boyutu hatası.", mismatch="Kağıt uyuşmuyor.",
    busy="Yazıcı başka bir işle meşgul.", warmup="Isınıyor...", pause="Duraklatıldı...", sleep="Uyku...",
    memfull="Bellek dolu.", tonerlow="Toner azaldı.", facedown="Basılı yüzü aşağı bakacak şekilde koyun.",
    mfperror="MFP hatası.", duplexerror="Çift taraf modülü hatası.", moduleerror="Yazıcı modülü hatası.",
    nofuser="Isıtıcı ünite yok.", rearcover="Arka kapak açık.", duplexrear="Çift taraf modülünün arka kapağı açık.",
    manualopen="Elle besleme tepsisi açık.", mainopen="Ana tepsi açık.", manualempty="Elle besleme tepsisinde kağıt yok.",
    mainempty="Ana tepside kağıt yok.", fuserlow="Isıtıcı ünite yıprandı.", tonerempty="Toner boş.",
    mainunit="Ana ünite hatası.", transfer="Aktarma silindiri hatası.", feed="Besleme silindiri hatası.",
    mfpmemory="MFP belleği dolu.", storefail="İş saklanamadı.", storename="Saklanan işin yeni adı",
    tray2open="Tepsi 2 açık.", tray2empty="Tepsi 2'de kağıt yok.", unknown="Bilinmeyen hata.",
    faceup="Basılı yüzü yukarı bakacak şekilde koyun.", mfpmismatch="MFP: kağıt uyuşmuyor.")
T["cs"] = dict(
    title="MFP 状态监视器", group="状态信息", btn001="删除", btn002="继续",
    power="打印机电源已关闭或电缆有问题。", service="请联系维修服务。", nocassette="没有纸盒。", component="部件故障。",
    frontcover="前盖已打开。", nocartridge="没有硒鼓。", notoner="没有碳粉。", paperempty="缺纸。", jam="卡纸。",
    sizeerror="纸张尺寸错误。", mismatch="纸张不匹配。", busy="打印机正忙于其他作业。", warmup="正在预热...",
    pause="暂停...", sleep="睡眠...", memfull="内存已满。", tonerlow="碳粉不足。", facedown="请将已打印面朝下放置。",
    mfperror="MFP 错误。", duplexerror="双面模块错误。", moduleerror="打印模块错误。", nofuser="没有定影器。",
    rearcover="后盖已打开。", duplexrear="双面模块后盖已打开。", manualopen="手动纸盘已打开。", mainopen="主纸盘已打开。",
    manualempty="手动纸盘缺纸。", mainempty="主纸盘缺纸。", fuserlow="定影器寿命将尽。", tonerempty="碳粉已用完。",
    mainunit="主机错误。", transfer="转印辊错误。", feed="进纸辊错误。", mfpmemory="MFP 内存已满。",
    storefail="存储作业失败。", storename="存储的作业已改名为", tray2open="纸盘 2 已打开。", tray2empty="纸盘 2 缺纸。",
    unknown="未知错误。", faceup="请将已打印面朝上放置。", mfpmismatch="MFP 纸张不匹配。")
T["ct"] = dict(
    title="MFP 狀態監視器", group="狀態訊息", btn001="刪除", btn002="繼續",
    power="印表機電源已關閉或纜線有問題。", service="請聯絡維修服務。", nocassette="沒有紙匣。", component="元件故障。",
    frontcover="前蓋已開啟。", nocartridge="沒有碳粉匣。", notoner="沒有碳粉。", paperempty="缺紙。", jam="夾紙。",
    sizeerror="紙張尺寸錯誤。", mismatch="紙張不符。", busy="印表機正忙於其他工作。", warmup="正在暖機...",
    pause="暫停...", sleep="睡眠...", memfull="記憶體已滿。", tonerlow="碳粉不足。", facedown="請將已列印面朝下放置。",
    mfperror="MFP 錯誤。", duplexerror="雙面模組錯誤。", moduleerror="列印模組錯誤。", nofuser="沒有定影器。",
    rearcover="後蓋已開啟。", duplexrear="雙面模組後蓋已開啟。", manualopen="手動送紙匣已開啟。", mainopen="主紙匣已開啟。",
    manualempty="手動送紙匣缺紙。", mainempty="主紙匣缺紙。", fuserlow="定影器壽命將盡。", tonerempty="碳粉已用完。",
    mainunit="主機錯誤。", transfer="轉印滾輪錯誤。", feed="進紙滾輪錯誤。", mfpmemory="MFP 記憶體已滿。",
    storefail="儲存工作失敗。", storename="儲存的工作已改名為", tray2open="紙匣 2 已開啟。", tray2empty="紙匣 2 缺紙。",
    unknown="未知錯誤。", faceup="請將已列印面朝上放置。", mfpmismatch="MFP 紙張不符。")
T["ar"] = dict(
    title="مراقب حالة MFP", group="رسالة الحالة", btn001="حذف", btn002="متابعة",
    power="الطابعة مطفأة أو توجد مشكلة في الكبل.", service="اتصل بخدمة الصيانة.", nocassette="لا يوجد درج ورق.",
    component="عطل في أحد المكونات.", frontcover="الغطاء الأمامي مفتوح.", nocartridge="لا توجد خرطوشة.",
    notoner="لا يوجد حبر.", paperempty="نفد الورق.", jam="انحشار الورق.", sizeerror="خطأ في مقاس الورق.",
    mismatch="الورق غير مطابق.", busy="الطابعة مشغولة بمهمة أخرى.", warmup="جارٍ الإحماء...", pause="إيقاف مؤقت...",
    sleep="سكون...", memfull="الذاكرة ممتلئة.", tonerlow="الحبر منخفض.", facedown="ضع الوجه المطبوع إلى الأسفل.",
    mfperror="خطأ في MFP.", duplexerror="خطأ في وحدة الطباعة على الوجهين.", moduleerror="خطأ في وحدة الطباعة.",
    nofuser="لا توجد وحدة تثبيت.", rearcover="الغطاء الخلفي مفتوح.", duplexrear="الغطاء الخلفي لوحدة الوجهين مفتوح.",
    manualopen="درج التغذية اليدوية مفتوح.", mainopen="الدرج الرئيسي مفتوح.", manualempty="نفد الورق في درج التغذية اليدوية.",
    mainempty="نفد الورق في الدرج الرئيسي.", fuserlow="وحدة التثبيت مستهلكة.", tonerempty="نفد الحبر.",
    mainunit="خطأ في الوحدة الرئيسية.", transfer="خطأ في أسطوانة النقل.", feed="خطأ في أسطوانة التغذية.",
    mfpmemory="ذاكرة MFP ممتلئة.", storefail="تعذر تخزين المهمة.", storename="تغير اسم المهمة المخزنة إلى",
    tray2open="الدرج 2 مفتوح.", tray2empty="نفد الورق في الدرج 2.", unknown="خطأ غير معروف.",
    faceup="ضع الوجه المطبوع إلى الأعلى.", mfpmismatch="MFP: الورق غير مطابق.")
T["pr"] = dict(
    title="پایشگر وضعیت MFP", group="پیام وضعیت", btn001="حذف", btn002="ادامه",
    power="چاپگر خاموش است یا کابل مشکل دارد.", service="با خدمات پشتیبانی تماس بگیرید.", nocassette="کاست وجود ندارد.",
    component="خرابی قطعه.", frontcover="درپوش جلو باز است.", nocartridge="کارتریج وجود ندارد.", notoner="تونر وجود ندارد.",
    paperempty="کاغذ تمام شده است.", jam="گیر کردن کاغذ.", sizeerror="خطای اندازه کاغذ.", mismatch="کاغذ مطابقت ندارد.",
    busy="چاپگر مشغول کار دیگری است.", warmup="در حال گرم شدن...", pause="مکث...", sleep="خواب...",
    memfull="حافظه پر است.", tonerlow="تونر کم است.", facedown="روی چاپ‌شده را رو به پایین قرار دهید.",
    mfperror="خطای MFP.", duplexerror="خطای واحد دورو.", moduleerror="خطای واحد چاپ.", nofuser="واحد فیوزر وجود ندارد.",
    rearcover="درپوش عقب باز است.", duplexrear="درپوش عقب واحد دورو باز است.", manualopen="سینی دستی باز است.",
    mainopen="سینی اصلی باز است.", manualempty="کاغذ سینی دستی تمام شده است.", mainempty="کاغذ سینی اصلی تمام شده است.",
    fuserlow="فیوزر فرسوده است.", tonerempty="تونر تمام شده است.", mainunit="خطای واحد اصلی.",
    transfer="خطای غلتک انتقال.", feed="خطای غلتک تغذیه.", mfpmemory="حافظه MFP پر است.",
    storefail="ذخیره کار ناموفق بود.", storename="نام کار ذخیره‌شده تغییر کرد به", tray2open="سینی ۲ باز است.",
    tray2empty="کاغذ سینی ۲ تمام شده است.", unknown="خطای ناشناخته.", faceup="روی چاپ‌شده را رو به بالا قرار دهید.",
    mfpmismatch="MFP: کاغذ مطابقت ندارد.")

# The English file keeps the built-in texts exactly, codes 33 and 263 included.
EN_EXACT = {"msg009": "Paper Jam.", "msg026": "Paper jam ."}

here = os.path.dirname(os.path.abspath(__file__))
for lang, texts in T.items():
    lines = ["[string]"]
    for k in UI:
        lines.append(f"{k}={texts[k]}")
    lines.append("codepage=0")
    for key, concept in KEYS:
        text = EN_EXACT.get(key, texts[concept]) if lang == "en" else texts[concept]
        lines.append(f"{key}={text}")
    data = ("\r\n".join(lines) + "\r\n").encode("utf-16-le")
    with open(os.path.join(here, f"Zep7sm{lang}.ini"), "wb") as f:
        f.write(b"\xff\xfe" + data)
